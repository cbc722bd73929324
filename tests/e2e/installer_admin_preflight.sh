#!/usr/bin/env bash
# What a management tool relies on besides installing: --check, the checks before the first byte of
# any archive, the app running, and the receipt. Each scenario asserts the exit status, the result
# line, the receipt and what the server was asked for.
# Usage: installer_admin_preflight.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
# The test installers read the managed policy from POLICY_ROOT; the next test must not find ours.
: "${POLICY_ROOT:?folder the test installers read the managed policy from}"
at_exit rm -rf "$POLICY_ROOT/$APP_ID.installer"
scenario=${1:?scenario}
RECEIPT=$DATA_DIR/receipt.json

# ends STATUS RESULT RETRYABLE: the run ended so, and its result line says so.
ends() {
    wait_installer 180
    ((INSTALLER_STATUS == $1)) || fail "exit status $INSTALLER_STATUS, expected $1; stdout: $(tail -n 1 "$WORK/silent.out"); stderr: $(tail -n 3 "$WORK/silent.err")"
    [[ $(result exitCode) == "$1" && $(result result) == "$2" && $(result retryable) == "$3" ]] \
        || fail "result line $(tail -n 1 "$WORK/silent.out"), expected $1 $2 retryable $3"
}

# receipt_says STATUS RESULT [VERSION]: the receipt is this run's.
receipt_says() {
    [[ -f $RECEIPT ]] || fail "no receipt"
    jq -e --argjson status "$1" --arg result "$2" --arg version "${3:-}" \
        '.exitCode == $status and .result == $result and ($version == "" or .version == $version)
         and (.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$"))' "$RECEIPT" >/dev/null \
        || fail "receipt: $(cat "$RECEIPT"), expected $1 $2 ${3:-}"
}

# No byte of any archive was asked for: the feed only.
no_archive_asked() {
    ! grep -q '\.7z\|\.zip' "$RECORD/requests.log" 2>/dev/null \
        || fail "an archive was asked for: $(grep '\.7z\|\.zip' "$RECORD/requests.log")"
}

# with_policy JSON: the policy of the next silent runs.
with_policy() {
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    printf '%s\n' "$1" >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    SILENT_ENV=()
}

# stand_in_app PROGRAM [ARGUMENT]...: a program copied into the installed bundle and run from there,
# as the app itself would run; sets APP_PID.
stand_in_app() {
    local program=$1
    shift
    cp "$program" "$BUNDLE/Contents/MacOS/$(basename "$program")"
    "$BUNDLE/Contents/MacOS/$(basename "$program")" "$@" &
    APP_PID=$!
    children+=("$APP_PID")
}

# install_release VERSION: installs that version silently, then serves a newer one (1.3.0).
install_then_offer_newer() {
    make_product 2
    start_server
    run_silent
    ends 0 success False
    receipt_says 0 success 1.2.0
    make_product 2 --version 1.3.0
    : >"$RECORD/requests.log"
}

case $scenario in
check)
    make_product 2
    start_server
    run_silent --check
    ends 11 notInstalled False
    receipt_says 11 notInstalled
    run_silent
    ends 0 success False
    tree=$(jq -r .bundleTreeSha256 "$RECEIPT")
    [[ $tree =~ ^[0-9a-f]{64}$ ]] || fail "no tree hash in the receipt: $(cat "$RECEIPT")"
    run_silent --check
    ends 0 upToDate False
    receipt_says 0 upToDate 1.2.0
    [[ $(jq -r .bundleTreeSha256 "$RECEIPT") == "$tree" ]] || fail "the same bundle hashes differently"
    make_product 2 --version 1.3.0
    : >"$RECORD/requests.log"
    run_silent --check
    ends 10 updateAvailable False
    receipt_says 10 updateAvailable 1.2.0
    no_archive_asked
    ;;
app_fail)
    install_then_offer_newer
    stand_in_app /bin/sleep 300
    with_policy '{"whenAppRunning": "fail"}'
    run_silent
    ends 12 failure True
    receipt_says 12 failure 1.2.0
    no_archive_asked
    kill -0 "$APP_PID" || fail "the app was ended"
    ;;
app_quit)
    install_then_offer_newer
    stand_in_app /bin/sleep 300
    with_policy '{"whenAppRunning": "quit", "quitTimeoutSeconds": 30}'
    run_silent
    ends 0 success False
    receipt_says 0 success 1.3.0
    ! kill -0 "$APP_PID" 2>/dev/null || fail "the app did not get the quit"
    log_has "quit when asked" || fail "the log does not say the app quit"
    ;;
app_ignores_quit)
    install_then_offer_newer
    stand_in_app /bin/sh -c "trap '' TERM; while :; do sleep 1; done"
    # A request to quit before the shell has run its trap would end it.
    wait_for 10 bash -c "grep -q '^SigIgn:.*[4567cdef][0-9a-f]\{3\}$' /proc/$APP_PID/status" || fail "the stand-in does not ignore SIGTERM"
    with_policy '{"whenAppRunning": "quit", "quitTimeoutSeconds": 2}'
    run_silent
    ends 12 failure True
    no_archive_asked
    kill -0 "$APP_PID" || fail "the app was ended without forceQuitAfterTimeout"
    # With forceQuitAfterTimeout it is ended, and the release goes in.
    with_policy '{"whenAppRunning": "quit", "quitTimeoutSeconds": 2, "forceQuitAfterTimeout": true}'
    run_silent
    ends 0 success False
    receipt_says 0 success 1.3.0
    ;;
app_defer)
    install_then_offer_newer
    stand_in_app /bin/sleep 300
    with_policy '{"whenAppRunning": "defer"}'
    run_silent
    ends 13 deferred True
    receipt_says 13 deferred 1.2.0
    grep -q 'tonemill-1.3.0.7z' "$RECORD/requests.log" || fail "the release was not downloaded"
    kill -0 "$APP_PID" || fail "the app was ended"
    ;;
disk)
    mount -t tmpfs -o size=12m tmpfs "$HOME_DIR" || fail "cannot mount a tmpfs as HOME"
    release_home() { wait_for 10 umount "$HOME_DIR" || umount -l "$HOME_DIR"; }
    at_exit release_home
    make_product 24
    start_server
    run_silent
    ends 6 failure False
    [[ $(result message) == "The disk is full: no space left to write $DATA_DIR/installer-cache/: the installation needs "* ]] \
        || fail "message: $(result message)"
    receipt_says 6 failure
    no_archive_asked
    ;;
architecture | system_version)
    make_product 2
    if [[ $scenario == architecture ]]; then
        sed -i '1a architectures:\n  - sparc64' "$WORK/product/latest-mac.yml"
    else
        sed -i '1a minimumSystemVersion: "999.0"' "$WORK/product/latest-mac.yml"
    fi
    start_server
    run_silent
    ends 14 failure False
    receipt_says 14 failure
    no_archive_asked
    [[ ! -e $BUNDLE ]] || fail "installed all the same"
    ;;
locked)
    make_product 2
    start_server
    mkdir -p "$DATA_DIR"
    flock "$DATA_DIR/installer.lock" sleep 60 &
    holder=$!
    children+=("$holder")
    wait_for 10 bash -c "! flock -n '$DATA_DIR/installer.lock' true" || fail "the lock was not taken"
    run_silent
    ends 3 failure True
    # It never read the feed: no receipt.
    [[ ! -e $RECEIPT ]] || fail "a receipt from a run that read no feed: $(cat "$RECEIPT")"
    pkill -P "$holder" sleep || true
    ;;
*)
    fail "no scenario $scenario"
    ;;
esac
echo "ok: $scenario"
