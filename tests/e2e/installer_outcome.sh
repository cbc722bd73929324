#!/usr/bin/env bash
# One outcome report per run at the local collector, whose fields say what happened, then the
# maker's summary of all of them. A table of runs, each as a user of its own against one server:
#   success       silent, nothing installed: the archive, exit status 0;
#   window        the same through the window;
#   feed          the feed answers 404: a feed failure before any release is known;
#   download      the archive answers 404: a download failure of 1.2.0;
#   killed        killed with SIGKILL while downloading: reported by the next run, which succeeds;
#   policy_off    the policy says outcomeReports false: no report;
#   differential  1.2.0 installed, 1.2.1 published with its tree: the differential plan.
# Every report stays under 2 KB and holds no path, address, user or host name; installer-feed
# report over the collected file prints the funnel the table adds up to.
source "$(dirname "$0")/installer_lib.sh"
# The test installers read the managed policy from POLICY_ROOT; the next test must not find ours.
: "${POLICY_ROOT:?folder the test installers read the managed policy from}"
at_exit rm -rf "$POLICY_ROOT/$APP_ID.installer"
: "${INSTALLER_FEED:?path of the installer-feed executable}"

OUTCOMES=$RECORD/outcomes.jsonl
SILENT_ENV=()

# use_home NAME: a user of their own, with nothing installed.
use_home() {
    HOME_DIR=$WORK/$1
    BUNDLE="$HOME_DIR/Applications/$PRODUCT_NAME.app"
    DATA_DIR="$HOME_DIR/.local/share/$PRODUCT_NAME"
    LOG_FILE="$HOME_DIR/Library/Logs/$APP_ID.installer/$PRODUCT_NAME Installer.log"
    mkdir -p "$HOME_DIR"
}

reports() { [[ -f $OUTCOMES ]] && wc -l <"$OUTCOMES" || echo 0; }

# expect_reports COUNT: waits until the collector holds COUNT reports, then checks each one.
expect_reports() {
    wait_for 20 bash -c "[[ \$(wc -l <'$OUTCOMES' 2>/dev/null || echo 0) -ge $1 ]]" \
        || fail "the collector holds $(reports) reports, expected $1"
    sleep 0.5
    (($(reports) == $1)) || fail "the collector holds $(reports) reports, expected $1: $(cat "$OUTCOMES")"
    local line
    while IFS= read -r line; do
        ((${#line} <= 2048)) || fail "a report of ${#line} bytes: $line"
        for leak in / "$(hostname)" 127.0.0.1 "$WORK" "$(id -un)@"; do
            [[ $line != *"$leak"* ]] || fail "the report holds $leak: $line"
        done
    done <"$OUTCOMES"
}

# outcome INDEX KEY[.KEY]...: that field of report INDEX (1 = first), as JSON.
outcome() {
    sed -n "$1p" "$OUTCOMES" | python3 -c '
import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1].split("."):
    value = value[key]
print(json.dumps(value))' "$2"
}

# expect_outcome INDEX KEY VALUE...: each KEY of report INDEX is VALUE (JSON).
expect_outcome() {
    local index=$1
    shift
    while (($# >= 2)); do
        local found
        found=$(outcome "$index" "$1") || fail "report $index has no $1: $(sed -n "${index}p" "$OUTCOMES")"
        [[ $found == "$2" ]] || fail "report $index says $1 $found, expected $2: $(sed -n "${index}p" "$OUTCOMES")"
        shift 2
    done
}

silent_run() {
    run_silent
    wait_installer 180
}

start_desktop
make_product 2
start_server
SILENT_ENV=("OUTCOME_URL=$ORIGIN/outcome")

# success
use_home success
silent_run
((INSTALLER_STATUS == 0)) || fail "success: exit status $INSTALLER_STATUS"
expect_reports 1
expect_outcome 1 result '"success"' failureKind null exitStatus 0 mode '"silent"' version '"1.2.0"' \
    previousVersion null phase '"Installing"' plan '"archive"' planReason '"not_installed"' rollout null
(($(outcome 1 bytes.archive) > 2000000)) || fail "the archive's bytes: $(outcome 1 bytes)"
for phase in Parsing Downloading Installing; do
    [[ $(outcome 1 "phases.$phase") =~ ^[0-9]+$ ]] || fail "no duration of $phase: $(outcome 1 phases)"
done
[[ ! -e $DATA_DIR/outcome-pending.json ]] || fail "a sent report was kept"

# window
use_home window
INSTALLER_ENV=("OUTCOME_URL=$ORIGIN/outcome")
start_installer
wait_installer 180
INSTALLER_ENV=()
((INSTALLER_STATUS == 0)) || fail "window: exit status $INSTALLER_STATUS"
expect_reports 2
expect_outcome 2 result '"success"' mode '"window"' exitStatus null version '"1.2.0"'

# feed
use_home feed
set_faults "/latest-mac.yml:status=404"
silent_run
set_faults ""
expect_reports 3
expect_outcome 3 result '"failure"' failureKind '"feed"' exitStatus "$INSTALLER_STATUS" version null phase '"Parsing"'

# download
use_home download
set_faults "/files/:status=404"
silent_run
set_faults ""
((INSTALLER_STATUS != 0)) || fail "download: the run succeeded"
expect_reports 4
expect_outcome 4 result '"failure"' failureKind '"download"' exitStatus "$INSTALLER_STATUS" version '"1.2.0"'

# killed: the report it kept in its data folder goes with the next run's.
use_home killed
set_faults "/files/:rate=100k"
run_silent
wait_for 60 grep -q '"phase":"Downloading"' "$DATA_DIR/outcome-pending.json" || fail "the run kept no report of its download"
kill -KILL "$INSTALLER_PID"
wait_installer 10
set_faults ""
(($(reports) == 4)) || fail "the killed run sent a report"
silent_run
((INSTALLER_STATUS == 0)) || fail "after the killed run: exit status $INSTALLER_STATUS"
expect_reports 6
first=5
[[ $(outcome 5 result) == '"interrupted"' ]] || first=6
expect_outcome "$first" result '"interrupted"' phase '"Downloading"' failureKind null exitStatus null version '"1.2.0"'
expect_outcome $((11 - first)) result '"success"'
[[ ! -e $DATA_DIR/outcome-pending.json ]] || fail "the killed run's report was kept after it was sent"

# policy_off
use_home policy_off
mkdir -p "$POLICY_ROOT/$APP_ID.installer"
echo '{"outcomeReports": false}' >"$POLICY_ROOT/$APP_ID.installer/policy.json"
silent_run
rm -rf "$POLICY_ROOT/$APP_ID.installer"
log_has "policy from $POLICY_ROOT" || fail "the policy was not read"
((INSTALLER_STATUS == 0)) || fail "policy_off: exit status $INSTALLER_STATUS"
sleep 1
(($(reports) == 6)) || fail "a report went out despite the policy: $(tail -n 1 "$OUTCOMES")"
[[ ! -e $DATA_DIR/outcome-pending.json ]] || fail "a report was kept despite the policy"

# differential
use_home differential
for version in 1.2.0 1.2.1; do
    "$SAMPLE_PRODUCT" --tree --seed tree --payload-files 8 --version "$version" "$WORK/releases/$version" 8 >/dev/null
done
mkdir -p "$WORK/releases/1.2.0/unpacked" "$HOME_DIR/Applications"
7zz x -y "$WORK/releases/1.2.0/files/tonemill-1.2.0.7z" "-o$WORK/releases/1.2.0/unpacked" >/dev/null
cp -a "$WORK/releases/1.2.0/unpacked/$PRODUCT_NAME.app" "$HOME_DIR/Applications/"
cp -r "$WORK/releases/1.2.1/files/." "$WORK/product/files/"
cp "$WORK/releases/1.2.1/latest-mac.yml" "$WORK/product/latest-mac.yml"
silent_run
((INSTALLER_STATUS == 0)) || fail "differential: exit status $INSTALLER_STATUS"
expect_reports 7
expect_outcome 7 result '"success"' version '"1.2.1"' previousVersion '"1.2.0"' plan '"differential"' \
    planReason '"tree_manifest"' bytes.archive null
(($(outcome 7 bytes.objects) < $(outcome 7 archiveSize))) || fail "the objects cost no less than the archive"

# The maker's summary of the table: what each release's runs got to.
"$INSTALLER_FEED" report "$OUTCOMES" >"$WORK/summary.txt" || fail "installer-feed report failed"
saved=$(($(outcome 7 archiveSize) - $(outcome 7 bytes.objects)))
expected="release 1.2.0: started 5, feed read 5, downloaded 3, installed 3, app started 0
release 1.2.1: started 1, feed read 1, downloaded 1, installed 1, app started 0
release unknown: started 1, feed read 0, downloaded 0, installed 0, app started 0
failures: download 1, feed 1, interrupted 1
bytes saved by differential updates: $saved
halt: no (threshold 5.0 points)"
[[ $(cat "$WORK/summary.txt") == "$expected" ]] || fail "installer-feed report printed:
$(cat "$WORK/summary.txt")
expected:
$expected"
echo "ok"
