#!/usr/bin/env bash
# The installer is killed (SIGKILL) while the new bundle is being unpacked: its 7z dies with it and
# the old version stays complete in place. The next run mends what the killed one left and installs the
# new version, with nothing left beside it.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
# PPMd unpacks slowly, so 7z is still at work when the test strikes.
make_product 2 --slow-unpack
install_old_version
before=$(tree_listing "$BUNDLE")
start_server
start_installer

staged() { compgen -G "$HOME_DIR/Applications/.$PRODUCT_NAME.app.staging-*/$PRODUCT_NAME.app" >/dev/null; }
wait_for 120 staged || fail "the new bundle was never being unpacked beside the old one"
# Its web processes are children too; only 7z is looked for.
seven_zip=$(ps -o pid=,comm= --ppid "$INSTALLER_PID" | awk '$2 == "7z" { print $1 }')
[[ -n $seven_zip ]] || fail "7z was not running when the installer was to be killed"
kill -KILL "$INSTALLER_PID"
wait "$INSTALLER_PID" 2>/dev/null || true
# Only the installer is killed: its 7z must not live on, unpacking for nobody.
seven_zip_gone() { [[ ! -e /proc/$seven_zip ]] || [[ $(awk '{ print $3 }' "/proc/$seven_zip/stat" 2>/dev/null) == Z ]]; }
wait_for 10 seven_zip_gone || { kill -KILL "$seven_zip" 2>/dev/null; fail "7z outlived the killed installer"; }
log_has "installer completed" && fail "the run completed before it was killed; unpacking was too quick"

[[ $(tree_listing "$BUNDLE") == "$before" ]] || fail "the old version was changed by the killed run"
[[ $("$BUNDLE/Contents/MacOS/tonemill" check) == "Tonemill Converter 1.1.0 check" ]] || fail "the old version does not run"
staged || fail "the killed run left no staging folder, so this test proved nothing"

start_installer
wait_installer 180
((INSTALLER_STATUS == 0)) || fail "the next run exited with $INSTALLER_STATUS"
check_installed
[[ ! -e "$BUNDLE/Contents/Resources.old" ]] || fail "the new bundle still holds the old version's file"
left=$(ls -A "$HOME_DIR/Applications")
[[ $left == "$PRODUCT_NAME.app" ]] || fail "left in the applications folder: $left"
! compgen -G "$DATA_DIR/installer-cache/.*" >/dev/null || fail "left in the cache: $(ls -A "$DATA_DIR/installer-cache")"
log_has "removed leftover $HOME_DIR/Applications/.$PRODUCT_NAME.app.staging-" || fail "the leftover was not mended"
echo "ok: the killed unpack left the old version, and the next run installed the new one"
