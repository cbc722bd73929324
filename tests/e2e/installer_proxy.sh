#!/usr/bin/env bash
# The whole installation through a real proxy (tinyproxy) named with a user and a password that a
# text pattern would not recognise: a success for each password, then a failure whose bug report
# is uploaded. No piece of any password may appear in the log file, the installer's output, the
# page's message or the uploaded report.
source "$(dirname "$0")/installer_lib.sh"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/proxy"
printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\nLogFile "%s"\n' \
    "$port" "$WORK/proxy/log" >"$WORK/proxy/tinyproxy.conf"
tinyproxy -d -c "$WORK/proxy/tinyproxy.conf" >/dev/null 2>&1 &
children+=("$!")
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || fail "tinyproxy did not start"

# Unusual letters ("zq", "kv") so that any three characters of a password in a row are a leak.
passwords=("pa<ss7>zq" "zq'kv\"x" "zq/kv#x?y" "zq kv%40x")

# no_leak FILE...: none of the passwords, nor any three characters of one in a row, is in the files.
no_leak() {
    local password start piece file
    for password in "${passwords[@]}"; do
        for ((start = 0; start + 3 <= ${#password}; start++)); do
            piece=${password:start:3}
            for file in "$@"; do
                ! grep -qF -- "$piece" "$file" || fail "\"$piece\" of a proxy password is in $file"
            done
        done
    done
}

make_product 2
start_server
start_desktop
for password in "${passwords[@]}"; do
    rm -rf "$HOME_DIR" "$RECORD/xdg-open"
    mkdir -p "$HOME_DIR"
    INSTALLER_ENV=("HTTP_PROXY=http://user:$password@127.0.0.1:$port")
    start_installer
    wait_installer 180
    ((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS through the proxy (password $password)"
    check_installed
    log_has "use http proxy: http://127.0.0.1:$port" || fail "the proxy's address was not logged"
    no_leak "$LOG_FILE" "$WORK/installer.out"
done
grep -q "127.0.0.1" "$WORK/proxy/log" || fail "nothing went through the proxy"

# A failure: the feed is gone, the page shows why, and the log is uploaded. A failure that comes
# before the report server is known is not reported, so the missing feed is answered late enough
# for the configuration to arrive through the proxy first.
mv "$WORK/product/latest-mac.yml" "$WORK/latest-mac.yml.away"
set_faults "/latest-mac.yml:delay=3000"
rm -rf "$HOME_DIR"
mkdir -p "$HOME_DIR"
start_installer
wait_for 120 log_has "failed to install app: " || fail "the installation did not fail"
wait_for 30 log_has "success get bug report config" || fail "no bug report configuration"
wait_for 30 test -f "$RECORD/reports/1/upload1" || fail "no bug report arrived"
gunzip -c <"$RECORD/reports/1/upload1" >"$WORK/uploaded.log" || fail "the uploaded log is not gzip"
grep -h "failed to install app: " "$LOG_FILE" >"$WORK/page-message"
no_leak "$LOG_FILE" "$WORK/installer.out" "$WORK/uploaded.log" "$WORK/page-message"
echo "ok: proxy"
