#!/usr/bin/env bash
# HOME is a small tmpfs. An installed old version stays as it was when the new archive does not
# fit: the run fails with the disk-full message and its partial download is removed, so the space
# comes back.
source "$(dirname "$0")/installer_lib.sh"

mount -t tmpfs -o size=20m tmpfs "$HOME_DIR" || fail "cannot mount a tmpfs as HOME"
# The web view's helper processes end a moment after the installer.
release_home() { wait_for 10 umount "$HOME_DIR" || umount -l "$HOME_DIR"; }
at_exit release_home

start_desktop
make_product 2
start_server
start_installer
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "the old version was not installed: exit $INSTALLER_STATUS"
check_installed
bundle_sum() { (cd "$BUNDLE" && find . -print0 | sort -z | xargs -0 -n 50 stat -c '%n %s %a %Y' && find . -type f -print0 | sort -z | xargs -0 md5sum); }
old_bundle=$(bundle_sum)
free_before=$(df --output=avail -B1 "$HOME_DIR" | tail -n 1)

# Larger than what is left on the tmpfs.
make_product 24
start_installer
wait_for 120 log_has "failed to install app: " || fail "the installation did not fail"
grep -qF "failed to install app: The disk is full: no space left to write $DATA_DIR/installer-cache/" "$LOG_FILE" \
    || fail "the run's message is not the disk-full one: $(grep -F 'failed to install app: ' "$LOG_FILE")"
! log_has "Download failed" || fail "the run also said Download failed"
kill -0 "$INSTALLER_PID" || fail "the installer quit after the failure"

[[ -z $(ls -A "$DATA_DIR/installer-cache") ]] || fail "the run left in the cache: $(ls -lA "$DATA_DIR/installer-cache")"
free_after=$(df --output=avail -B1 "$HOME_DIR" | tail -n 1)
# The log grew a little; the 24 MiB archive must be gone.
((free_after > free_before - 1048576)) || fail "space not given back: $free_before bytes free before, $free_after after"
[[ $(bundle_sum) == "$old_bundle" ]] || fail "the old version changed"
echo "ok: disk full reported, space given back, old version kept"
