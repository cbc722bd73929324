#!/usr/bin/env bash
# Every download fails: the page offers Retry and the gzip of the log reaches the local report
# server. With the server healed, a click on Retry installs the product. The page drops state
# changes that come within 150 ms of each other, so quick phases may go unposted.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 2
start_server --fault '/files:status=500'
start_installer

wait_for 120 log_has "failed to install app: " || fail "the installation did not fail"
wait_for 30 test -f "$RECORD/reports/1/upload1" || fail "no bug report arrived"
grep -qP '^upload1\t'"$APP_ID"'.installer-mac.zip$' "$RECORD/reports/1/parts" \
    || fail "report parts: $(cat "$RECORD/reports/1/parts")"
gunzip -c <"$RECORD/reports/1/upload1" >"$WORK/uploaded.log" || fail "the uploaded log is not gzip"
grep -qF "report error to $ORIGIN/bugreport/upload" "$WORK/uploaded.log" || fail "the uploaded log misses its report line"
grep -qF "failed to install app: " "$WORK/uploaded.log" || fail "the uploaded log misses the failure"
kill -0 "$INSTALLER_PID" || fail "the installer quit after the failure"

set_faults ""
# The error view needs a moment to be drawn after install_finished.
wait_for 30 click_retry || fail "no Retry button on screen"
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS after Retry"
check_installed
[[ $(grep -c "failed to install app: " "$LOG_FILE") == 1 ]] || fail "the retried run failed too"
[[ ! -d $RECORD/reports/2 ]] || fail "the successful retry sent a bug report"
posted=$(sed -n 's/.*postStateToTracker .*[?&]state=\([^&]*\).*/\1/p' "$LOG_FILE" | paste -sd' ')
[[ $posted =~ ^Parsing\ (Downloading\ )?error\ Parsing\ (Downloading\ )?(Installing\ )?success$ ]] || fail "posted states: '$posted'"
loaded=$(tracked_states | paste -sd' ')
[[ $(in_order "$loaded" "$posted") == yes && $loaded == *success ]] || fail "tracking loads: '$loaded' for '$posted'"
echo "ok: failed, reported, retried and installed"
