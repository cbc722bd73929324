# Shell functions shared by tools/demo, bench/installer.sh and the whole-installer tests: waiting,
# a private Xvfb with its own session bus, and the local feed server. Sourced, not run.
# Processes started here are appended to the caller's `children` array; the caller ends them.

# wait_for SECONDS COMMAND...: polls until the command succeeds; fails when the time is up.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# start_private_desktop FOLDER: Xvfb on a display number it picks itself and a session bus, so
# nothing of the user's desktop is touched; exports DISPLAY and DBUS_SESSION_BUS_ADDRESS and sets
# dbus_pid.
start_private_desktop() {
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$1/display" 2>"$1/xvfb.log" &
    children+=($!)
    wait_for 20 test -s "$1/display" || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$(head -n 1 "$1/display")"
    local lines
    mapfile -t lines < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
    export DBUS_SESSION_BUS_ADDRESS=${lines[0]}
    dbus_pid=${lines[1]}
}

# start_feed_server SERVER ROOT RECORD OUTPUT [--fault RULE]...: sets ORIGIN.
start_feed_server() {
    local server=$1 root=$2 record=$3 output=$4
    shift 4
    "$server" --root "$root" --record "$record" "$@" >"$output" 2>&1 &
    children+=($!)
    wait_for 10 grep -q "listening on" "$output" || { echo "feed server did not start:" >&2; cat "$output" >&2; return 1; }
    ORIGIN=$(sed -n 's/.*listening on //p' "$output")
}
