#!/usr/bin/env bash
# A product archive that unpacks cleanly but holds another bundle and a stray file instead of
# "<name>.app": the run fails with a message naming what it found, the installed old version and
# everything else in the applications folder stay byte for byte, and nothing is opened.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 1 --stray-top-level
install_old_version
mkdir -p "$HOME_DIR/Applications/Other Tool.app/Contents"
echo "another program" >"$HOME_DIR/Applications/Other Tool.app/Contents/data"
before=$(tree_listing "$HOME_DIR/Applications")
start_server
start_installer

wait_for 120 log_has "failed to install app: " || fail "the installation did not fail"
expected="the product archive holds \"README.txt\", \"$PRODUCT_NAME Beta.app\" at its top level instead of \"$PRODUCT_NAME.app\" alone"
log_has "failed to install app: $expected" || fail "the failure does not say what the archive held"
! log_has "installer completed" || fail "the run claimed to have completed"
[[ $(tree_listing "$HOME_DIR/Applications") == "$before" ]] || fail "the applications folder changed"
[[ $("$BUNDLE/Contents/MacOS/tonemill" check) == "Tonemill Converter 1.1.0 check" ]] || fail "the old version does not run"
! compgen -G "$DATA_DIR/installer-cache/.*staging*" >/dev/null || fail "a staging folder was left in the cache"
[[ ! -e $RECORD/xdg-open ]] || fail "an app was opened: $(cat "$RECORD/xdg-open")"
kill -0 "$INSTALLER_PID" || fail "the installer quit after the failure"
echo "ok: the stray archive was refused and the old version kept"
