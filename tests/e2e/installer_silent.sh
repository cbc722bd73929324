#!/usr/bin/env bash
# The installer run by a management tool: --silent with no display at all (neither DISPLAY nor
# WAYLAND_DISPLAY, no Xvfb), judged by its exit status and its last line of output.
# Usage: installer_silent.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
# The test installers read the managed policy from POLICY_ROOT; the next test must not find ours.
: "${POLICY_ROOT:?folder the test installers read the managed policy from}"
at_exit rm -rf "$POLICY_ROOT/$APP_ID.installer"
scenario=${1:?scenario}

old_listing() { tree_listing "$BUNDLE"; }

# From here on the installer runs as a user of its own, who owns the test's home and records and
# may reach the installer and the helpers beside it. Needs root (exit 77: skip).
run_as_made_user() {
    [[ $(id -u) == 0 ]] || { echo "skipped: needs root to make a user"; exit 77; }
    USER_NAME=installer-e2e
    id -u "$USER_NAME" >/dev/null 2>&1 \
        || useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$USER_NAME" \
        || fail "cannot make the user $USER_NAME"
    local folder
    for folder in "$(dirname "$INSTALLER")" "$(dirname "$(realpath "$(dirname "$INSTALLER")/pac-evaluator")")"; do
        while [[ $folder != / ]]; do
            if [[ $(stat -c %A "$folder") != *[xt] ]]; then
                chmod o+x "$folder"
                at_exit chmod o-x "$folder"
            fi
            folder=$(dirname "$folder")
        done
    done
    chmod 755 "$WORK"
    chown -R "$USER_NAME" "$HOME_DIR" "$RECORD"
    INSTALLER_AS=$USER_NAME
}

case $scenario in
success)
    make_product 2
    start_server
    run_silent
    expect_status 0
    check_installed
    [[ $(result version) == 1.2.0 && $(result phase) == Installing ]] || fail "result: $(tail -n 1 "$WORK/silent.out")"
    (($(result bytes) > 2000000)) || fail "the result counts $(result bytes) bytes downloaded"
    grep -q '^Downloading [0-9]*%$' "$WORK/silent.err" || fail "no download progress on stderr: $(cat "$WORK/silent.err")"
    [[ ! -e $RECORD/xdg-open ]] || fail "the app was opened after a silent installation without --launch"
    # With --launch, and run again over the same version, which installs again.
    if [[ $(id -u) == 0 ]]; then
        # Root never opens the app, which would run with root's rights; the result line says so.
        run_silent --launch
        expect_status 0
        [[ ! -e $RECORD/xdg-open ]] || fail "the app was opened as root: $(cat "$RECORD/xdg-open")"
        [[ $(result message) == "the app was not opened: the installer runs as root" ]] \
            || fail "the result line does not say why the app was not opened: $(result message)"
        run_as_made_user
    fi
    run_silent --launch
    expect_status 0
    grep -qF "$BUNDLE" "$RECORD/xdg-open" || fail "--launch did not open the app"
    [[ -z $(result message) ]] || fail "the result line of an opened app says: $(result message)"
    ;;
feed_missing)
    make_product 2
    install_old_version
    before=$(old_listing)
    rm "$WORK/product/latest-mac.yml"
    start_server
    run_silent
    expect_status 4
    [[ $(result phase) == Parsing ]] || fail "phase $(result phase)"
    [[ $(old_listing) == "$before" ]] || fail "the old app changed"
    ;;
wrong_digest)
    make_product 2
    install_old_version
    before=$(old_listing)
    # The archive changes on the server after the feed was made: its digest no longer matches.
    printf 'X' | dd of="$WORK/product/files/tonemill-1.2.0.7z" bs=1 seek=100 conv=notrunc status=none
    start_server
    run_silent
    expect_status 5
    [[ $(old_listing) == "$before" ]] || fail "the old app changed"
    ;;
no_rights)
    [[ $(id -u) == 0 ]] || { echo "skipped: needs root to make a user"; exit 77; }
    USER_NAME=installer-e2e
    id -u "$USER_NAME" >/dev/null 2>&1 \
        || useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$USER_NAME" \
        || fail "cannot make the user $USER_NAME"
    folder=$(dirname "$INSTALLER")
    while [[ $folder != / ]]; do
        if [[ $(stat -c %A "$folder") != *[xt] ]]; then
            chmod o+x "$folder"
            at_exit chmod o-x "$folder"
        fi
        folder=$(dirname "$folder")
    done
    chmod 755 "$WORK"
    chown "$USER_NAME" "$HOME_DIR" "$RECORD"
    install_old_version
    chown -R root:root "$HOME_DIR/Applications"
    chmod 755 "$HOME_DIR/Applications"
    before=$(old_listing)
    make_product 2
    start_server
    INSTALLER_AS=$USER_NAME
    run_silent
    expect_status 7
    [[ ! -e $RECORD/pkexec ]] || fail "an authorisation helper was started: $(cat "$RECORD/pkexec")"
    [[ $(old_listing) == "$before" ]] || fail "the old app changed"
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
    expect_status 3
    [[ ! -e $BUNDLE ]] || fail "an installation ran beside another"
    pkill -P "$holder" sleep || true
    ;;
disk_full)
    mount -t tmpfs -o size=12m tmpfs "$HOME_DIR" || fail "cannot mount a tmpfs as HOME"
    release_home() { wait_for 10 umount "$HOME_DIR" || umount -l "$HOME_DIR"; }
    at_exit release_home
    make_product 24
    start_server
    run_silent
    expect_status 6
    ;;
sigterm)
    make_product 8
    start_server --fault '/files/tonemill-1.2.0.7z:rate=1m'
    run_silent
    # Far enough in for the download's resume record to have been written.
    wait_for 60 grep -qE '^Downloading ([3-9][0-9])%' "$WORK/silent.err" || fail "the download did not get far"
    kill -TERM "$INSTALLER_PID"
    expect_status 9
    [[ $(result phase) == Downloading ]] || fail "phase $(result phase)"
    # The next run picks up where this one stopped.
    set_faults ""
    run_silent
    expect_status 0
    check_installed
    log_has "resume download installer at " || fail "the next run did not resume the download"
    ;;
policy)
    start_tinyproxy
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    printf '{"proxyUrl": "http://127.0.0.1:%s", "bugReports": false}\n' "$port" \
        >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    make_product 2
    start_server
    # The policy's proxy wins over the environment's, which leads nowhere.
    SILENT_ENV=("HTTP_PROXY=http://127.0.0.1:9")
    run_silent
    expect_status 0
    check_installed
    log_has "use proxy set by policy: http://127.0.0.1:$port" || fail "the policy's proxy was not used"
    grep -q "latest-mac.yml" "$WORK/proxy/log" || fail "the feed was not fetched through the policy's proxy"
    # Bug reports are off: a failure sends none, and not even the configuration is asked for.
    mv "$WORK/product/latest-mac.yml" "$WORK/latest-mac.yml.away"
    run_silent
    expect_status 4
    sleep 1
    [[ ! -e $RECORD/reports/1 && ! -e $RECORD/config-requests.log ]] || fail "a bug report went out despite the policy"
    ;;
pac)
    # The policy names a proxy auto-configuration script that lists a dead proxy before tinyproxy.
    start_tinyproxy
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    make_product 2
    start_server
    SILENT_ENV=()
    # A script that cannot be had: every request goes out directly, and the log says why.
    printf '{"proxyPacUrl": "%s/no-such.pac", "bugReports": false}\n' "$ORIGIN" >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    run_silent
    expect_status 0
    log_has "could not be fetched (status 404); connecting directly" || fail "the missing script was not reported"
    rm -rf "$BUNDLE" "$LOG_FILE"
    printf 'function FindProxyForURL(url, host) {\n  if (shExpMatch(url, "*.pac")) return "DIRECT";\n  return "PROXY 127.0.0.1:9; PROXY 127.0.0.1:%s; DIRECT";\n}\n' \
        "$port" >"$WORK/product/proxy.pac"
    printf '{"proxyPacUrl": "%s/proxy.pac", "bugReports": false}\n' "$ORIGIN" >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    run_silent
    expect_status 0
    check_installed
    log_has "proxies for 127.0.0.1: http://127.0.0.1:9, http://127.0.0.1:$port, DIRECT" || fail "the script's answer is not in the log"
    log_has "proxy http://127.0.0.1:9 cannot be reached" || fail "the dead proxy was not passed over"
    grep -q "latest-mac.yml" "$WORK/proxy/log" || fail "the feed was not fetched through the script's proxy"
    grep -q "tonemill-1.2.0.7z" "$WORK/proxy/log" || fail "the archive was not fetched through the script's proxy"
    ;;
system_pac)
    # No policy and no proxy in the environment: the desktop's settings (GNOME's, on a session bus
    # of the test's own) name an auto-configuration script, which sends everything to tinyproxy;
    # the local server is on no list of hosts to reach directly. Root never reads the desktop's
    # settings, so first a user does; then root, with PX_GSETTINGS naming a program of anybody's.
    start_tinyproxy
    make_product 2
    start_server
    printf 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%s"; }\n' "$port" >"$WORK/product/system.pac"
    printf '#!/bin/sh\ntouch "%s/px-helper-started"\n' "$WORK" >"$WORK/px-helper"
    chmod 755 "$WORK/px-helper"
    root_run=""
    [[ $(id -u) != 0 ]] || { root_run=yes; run_as_made_user; }
    # desktop_run: the installer under the desktop's proxy settings, with SILENT_PX added.
    desktop_run() {
        as_user=()
        [[ -z ${INSTALLER_AS:-} ]] || as_user=(runuser -u "$INSTALLER_AS" --)
        (
            cd "$WORK"
            exec ${as_user[@]+"${as_user[@]}"} env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CONFIG_DIRS -u XDG_CONFIG_HOME \
                -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
                HOME="$HOME_DIR" STAND_IN_RECORDS="$RECORD" FEED_URL="$ORIGIN/latest-mac.yml" \
                BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" LC_ALL=C.UTF-8 PAC_URL="$ORIGIN/system.pac" \
                ${SILENT_PX[@]+"${SILENT_PX[@]}"} \
                DESKTOP_SESSION=gnome XDG_CURRENT_DESKTOP=GNOME GNOME_DESKTOP_SESSION_ID=this-is-deprecated \
                dbus-run-session -- bash -c 'gsettings set org.gnome.system.proxy mode auto && gsettings set org.gnome.system.proxy ignore-hosts "[]" &&
                    gsettings set org.gnome.system.proxy autoconfig-url "$PAC_URL" && exec "$0" --silent' "$INSTALLER"
        ) >"$WORK/silent.out" 2>"$WORK/silent.err" &
        INSTALLER_PID=$!
        children+=("$INSTALLER_PID")
    }
    desktop_run
    expect_status 0
    check_installed
    log_has "system proxies for 127.0.0.1: http://127.0.0.1:$port" || fail "the desktop's proxy was not used"
    grep -q "tonemill-1.2.0.7z" "$WORK/proxy/log" || fail "the archive was not fetched through the desktop's proxy"
    if [[ -n $root_run ]]; then
        INSTALLER_AS=""
        rm -rf "$BUNDLE" "$LOG_FILE"
        : >"$WORK/proxy/log"
        SILENT_PX=(PX_GSETTINGS="$WORK/px-helper")
        desktop_run
        expect_status 0
        check_installed
        [[ ! -e $WORK/px-helper-started ]] || fail "a program named by PX_GSETTINGS ran as root"
        log_has "running as root: the desktop's proxy settings are not consulted" || fail "the root run does not say it ignored the desktop"
        ! grep -q "tonemill-1.2.0.7z" "$WORK/proxy/log" || fail "the root run took the desktop's proxy"
    fi
    ;;
proxy_sign_in)
    # A proxy that asks for a sign-in (squid with Basic against a password file): the policy's
    # proxy URL carries the credentials, since a silent run can ask nobody.
    password='pa<ss7>'
    start_squid "$password"
    port=$SQUID_PORT
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    make_product 2
    start_server
    SILENT_ENV=()
    for given in none wrong; do
        user=tonemill:wrong@
        [[ $given == wrong ]] || user=""
        printf '{"proxyUrl": "http://%s127.0.0.1:%s", "bugReports": false}\n' "$user" "$port" \
            >"$POLICY_ROOT/$APP_ID.installer/policy.json"
        run_silent
        expect_status 4
        [[ $(result message) == *"the proxy http://127.0.0.1:$port asks for a sign-in (407)"* ]] \
            || fail "with $given credentials the result says: $(result message)"
    done
    printf '{"proxyUrl": "http://tonemill:%s@127.0.0.1:%s", "bugReports": false}\n' "pa%3Css7%3E" "$port" \
        >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    run_silent
    expect_status 0
    check_installed
    grep -q "tonemill.*tonemill-1.2.0.7z\|tonemill-1.2.0.7z.*tonemill" "$SQUID_DIR/access.log" \
        || fail "the archive did not come through the proxy signed in: $(tail -n 3 "$SQUID_DIR/access.log")"
    ! grep -rqF -- "$password" "$HOME_DIR/Library/Logs" "$WORK/silent.out" "$WORK/silent.err" \
        || fail "the proxy's password reached a log"
    ;;
bad_policy)
    make_product 2
    start_server
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    echo '{"bugReports": "no"}' >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    SILENT_ENV=()
    run_silent
    expect_status 2
    message=$(result message)
    [[ $message == *"$POLICY_ROOT/$APP_ID.installer/policy.json"*bugReports* ]] || fail "the message does not name the file and the key: $message"
    [[ ! -e $RECORD/requests.log ]] || fail "the installation ran under a broken policy"
    # A secret of the wrong type is named by its key and kind, never repeated anywhere.
    printf '{"proxyUrl": ["http://installer-user:%s@127.0.0.1:9"]}\n' 'pa<ss7>' >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    run_silent
    expect_status 2
    [[ $(result message) == *"sets proxyUrl to a list, which is not a text"* ]] || fail "the message does not name the key and kind: $(result message)"
    ! grep -rqF -- 'pa<ss7>' "$WORK/silent.out" "$WORK/silent.err" "$HOME_DIR" || fail "the policy's password was repeated"
    # A policy others may change is no administrator's: refused, whatever it holds.
    echo '{"bugReports": false}' >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    chmod 666 "$POLICY_ROOT/$APP_ID.installer/policy.json"
    run_silent
    expect_status 2
    [[ $(result message) == *"policy.json is writable by others than its owner"* ]] || fail "a writable policy was not refused: $(result message)"
    # And a policy where XDG_CONFIG_DIRS points is nobody's.
    rm -rf "$POLICY_ROOT/$APP_ID.installer"
    mkdir -p "$WORK/xdg/$APP_ID.installer"
    echo '{"bugReports": "no"}' >"$WORK/xdg/$APP_ID.installer/policy.json"
    SILENT_ENV=("XDG_CONFIG_DIRS=$WORK/xdg")
    run_silent
    expect_status 0
    ;;
command_line)
    ORIGIN=http://127.0.0.1:9
    run_silent --bogus
    wait_installer 30
    ((INSTALLER_STATUS == 2)) || fail "an unknown option gave $INSTALLER_STATUS"
    grep -qF -- "unknown option: --bogus" "$WORK/silent.err" || fail "the unknown option is not named: $(cat "$WORK/silent.err")"
    env -u DISPLAY "$INSTALLER" --help >"$WORK/help.out" || fail "--help failed"
    for text in "--silent" "Exit statuses" "needs administrator rights" "launchAfterInstall"; do
        grep -qF -- "$text" "$WORK/help.out" || fail "--help does not mention $text"
    done
    ;;
*)
    fail "no scenario $scenario"
    ;;
esac
echo "ok: silent $scenario"
