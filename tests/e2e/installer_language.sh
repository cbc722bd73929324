#!/usr/bin/env bash
# The page in the user's language in the real window, from the locale settings alone: French from
# LANG=fr_FR.UTF-8 and Arabic (right to left) from LANGUAGE=ar, although no such C library locale
# is compiled here. Keeps a screenshot of each in SCREENSHOTS (when set) for a person to look at.
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}
case $scenario in
fr) INSTALLER_ENV=("LANG=fr_FR.UTF-8") expected="page language fr ltr" ;;
ar) INSTALLER_ENV=("LANGUAGE=ar" "LANG=ar_EG.UTF-8") expected="page language ar rtl" ;;
*) fail "unknown scenario $scenario" ;;
esac

make_product 2
# The first request for the archive waits, so the page is seen while it downloads.
start_server --fault "/files/tonemill-1.2.0.7z:delay=4000*1"
start_desktop
start_installer
wait_for 60 log_has "$expected" || fail "the page did not log \"$expected\""
wait_for 30 main_window >/dev/null || fail "no window"
sleep 1.5
if [[ -n ${SCREENSHOTS:-} ]]; then
    mkdir -p "$SCREENSHOTS"
    screenshot "$SCREENSHOTS/installer-$scenario.png" || fail "no screenshot"
fi
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed
echo "ok: $scenario"
