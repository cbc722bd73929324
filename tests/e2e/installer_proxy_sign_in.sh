#!/usr/bin/env bash
# Signing in at a proxy in the real window: squid asks for Basic credentials that neither the
# policy's proxy URL nor the environment gives. The page shows the form; Escape cancels and the
# run fails naming the proxy; Retry asks again; a wrong password is refused and asked for again,
# the right one installs through squid. The password reaches no log, output or report.
source "$(dirname "$0")/installer_lib.sh"
# The test installers read the managed policy from POLICY_ROOT; the next test must not find ours.
: "${POLICY_ROOT:?folder the test installers read the managed policy from}"
at_exit rm -rf "$POLICY_ROOT/$APP_ID.installer"

password='pa<ss7>"zq'
start_squid "$password"
make_product 2
start_server
start_desktop
mkdir -p "$POLICY_ROOT/$APP_ID.installer"
printf '{"proxyUrl": "http://127.0.0.1:%s"}\n' "$SQUID_PORT" >"$POLICY_ROOT/$APP_ID.installer/policy.json"
start_installer

asked() { [[ -f $LOG_FILE ]] && (($(grep -c "asking for a sign-in at the proxy http://127.0.0.1:$SQUID_PORT" "$LOG_FILE") >= $1)); }

# keys TEXT|KEY...: typed into the installer's window, which holds the keyboard focus; a word that
# starts with "+" is a key name.
keys() {
    local window item
    window=$(main_window)
    [[ -n $window ]] || fail "no installer window"
    xdotool windowfocus --sync "$window"
    for item in "$@"; do
        if [[ $item == +* ]]; then
            xdotool key --delay 50 "${item#+}"
        else
            xdotool type --delay 50 -- "$item"
        fi
        sleep 0.1
    done
}

wait_for 60 asked 1 || fail "the installer did not ask for a sign-in"
sleep 1
screenshot "$WORK/sign-in.png" || fail "no screenshot of the form"
keys +Escape
wait_for 60 log_has "failed to install app: " || fail "a cancelled sign-in did not end the run"
log_has "the sign-in at the proxy http://127.0.0.1:$SQUID_PORT was cancelled" || fail "the cancel was not logged"
log_has "failed to install app: get yml info failure (the proxy http://127.0.0.1:$SQUID_PORT asks for a sign-in (407): the sign-in was cancelled)" \
    || fail "the failure does not say the sign-in was cancelled"

wait_for 30 click_retry || fail "no Retry button on screen"
wait_for 60 asked 2 || fail "Retry did not ask for a sign-in again"
sleep 1
keys tonemill +Tab 'wr0ng' +Return
wait_for 60 asked 3 || fail "a wrong password was not asked for again"
log_has "refused the user name and password given; asking the user" || fail "the refusal was not logged"
sleep 1
screenshot "$WORK/sign-in-refused.png" || fail "no screenshot of the refused form"
# The user name is kept and in focus; the password field is empty.
keys +Tab "$password" +Return
wait_installer 180
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed
grep -q "tonemill-1.2.0.7z.* tonemill " "$SQUID_DIR/access.log" \
    || fail "the archive did not come through the proxy signed in: $(tail -n 3 "$SQUID_DIR/access.log")"
for file in "$LOG_FILE" "$WORK/installer.out" "$RECORD"/reports/*/upload1; do
    [[ -f $file ]] || continue
    if [[ $file == *upload1 ]]; then
        ! gunzip -c "$file" | grep -qF -- "ss7>" || fail "the password is in the uploaded report"
    else
        ! grep -qF -- "ss7>" "$file" || fail "the password is in $file"
    fi
done
echo "ok: cancelled, retried, refused, signed in and installed through squid"
