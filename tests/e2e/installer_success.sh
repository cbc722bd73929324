#!/usr/bin/env bash
# A whole installation in a real window: feed, downloads, component, manifest, bundle, tracking,
# then the installer quits by itself with status 0.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 2
start_server --fault '/files:rate=1m'
start_installer
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"

check_installed
log_has "frontend init" || fail "the page never logged"
log_has "get config finish, version: 1.2.0" || fail "the feed was not read"
log_has "Download finished" || fail "no end of download in the log"
log_has "write components.json" || fail "the manifest was not logged"
log_has "quit app" || fail "the installer did not quit through quit_app"
[[ $(cat "$RECORD/xdg-open" 2>/dev/null) == "$BUNDLE" ]] || fail "the installed app was not opened: '$(cat "$RECORD/xdg-open" 2>/dev/null)'"

# Every phase is posted to the tracker once, in the order the installation went through them. The
# page drops state changes that come within 150 ms of each other, so "Installing" may be skipped
# when unpacking is quick.
posted=$(sed -n 's/.*postStateToTracker .*[?&]state=\([^&]*\).*/\1/p' "$LOG_FILE" | paste -sd' ')
[[ $posted =~ ^Parsing\ Downloading\ (Installing\ )?success$ ]] || fail "posted states: '$posted'"
# The tracking window replaces its page with each new address, so a load still under way when
# the next state comes is abandoned; what arrives keeps the order and ends with success.
loaded=$(tracked_states | paste -sd' ')
[[ $(in_order "$loaded" "$posted") == yes ]] || fail "tracking loads: '$loaded' for '$posted'"
[[ $loaded == *success ]] || fail "the success page was not loaded: '$loaded'"
[[ ! -s $RECORD/reports.log ]] || fail "a successful run sent a bug report"
echo "ok: installed $BUNDLE"
