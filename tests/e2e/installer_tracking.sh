#!/usr/bin/env bash
# Every phase the page posts reaches the tracking server, once and in order, one scenario each:
#   slow_server   the tracking server answers each page after 2.5 s and the download takes about
#                 two: the later phases queue behind the slow ones and the installer, done, waits
#                 for them before it ends;
#   fast_install  a local download and unpack over in well under the page's 150 ms view window:
#                 the phases the view skips are still tracked.
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}

# The states as the server received them, in the order it received them.
received_states() {
    [[ -f $RECORD/tracks.log ]] || return 0
    sed -n 's/.*[?&]state=\([^&]*\).*/\1/p' "$RECORD/tracks.log"
}

start_desktop
make_product 2
case $scenario in
slow_server)
    start_server --fault "/track:delay=2500" --fault "/files/:rate=1m"
    ;;
fast_install)
    start_server
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
start_installer
wait_installer 180
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed
received=$(received_states | paste -sd' ')
[[ $received == "Parsing Downloading Installing success" ]] \
    || fail "the tracking server received '$received'; the page posted '$(sed -n 's/.*postStateToTracker .*[?&]state=\([^&]*\).*/\1/p' "$LOG_FILE" | paste -sd' ')'"
echo "ok: $scenario"
