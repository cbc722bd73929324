#!/usr/bin/env bash
# Two copies started together on one desktop and home, each on its own session bus so that neither
# can hand over to the other: one installs, the other is refused at once by the installation lock,
# and what ends up installed is one intact installation.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 2
# The feed answers late, so the first run still holds the lock when the second asks for it.
start_server --fault '/latest-mac.yml:delay=8000' --fault '/files:rate=1m'

start_installer
first=$INSTALLER_PID
mapfile -t second_bus < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
children+=("${second_bus[1]}")
DBUS_SESSION_BUS_ADDRESS=${second_bus[0]} start_installer
second=$INSTALLER_PID

# The winner quits by itself after installing; the refused copy stays on its error page.
deadline=$((SECONDS + 120))
while kill -0 "$first" 2>/dev/null && kill -0 "$second" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "neither copy ended"
    sleep 0.2
done
if kill -0 "$first" 2>/dev/null; then winner=$second loser=$first; else winner=$first loser=$second; fi
status=0
wait "$winner" || status=$?
((status == 0)) || fail "the installing copy exited with $status"
kill -0 "$loser" 2>/dev/null || fail "the refused copy ended too"
kill "$loser"

check_installed
[[ $(grep -c "\] install music/tonemill/vellora, " "$LOG_FILE") == 2 ]] || fail "not both copies asked to install"
[[ $(grep -c "failed to install app: Another installation is already running" "$LOG_FILE") == 1 ]] ||
    fail "the lock did not refuse exactly one run"
[[ $(grep -c "\] installer completed" "$LOG_FILE") == 1 ]] || fail "not exactly one run installed"
[[ $(grep -c "^GET /latest-mac.yml " "$RECORD/requests.log") == 1 ]] || fail "the refused run read the feed"
echo "ok: one copy installed, the other was refused by the lock"
