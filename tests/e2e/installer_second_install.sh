#!/usr/bin/env bash
# The real install command under the shell test page, which calls install a second time while the
# first run downloads: the second call is answered at once and changes nothing; the first run
# installs the product, sends one install_finished, and the page quits.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 2
# Slow enough that the first run is still downloading when the second call comes.
start_server --fault '/files:rate=512k'
TRACE_QUERY="?mode=install-twice" SHELL_TEST_INSTALL=real start_installer
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed

log_has "TEST second install resolved null after 0 finished" || fail "the second install was not answered at once"
log_has "TEST first install resolved null after 1 finished" || fail "the first install did not end with its event"
[[ $(grep -c "TEST event install_finished " "$LOG_FILE") == 1 ]] || fail "not exactly one install_finished"
log_has 'TEST event install_finished {"error":false,"message":null}' || fail "the run did not succeed"
[[ $(grep -c "\] install music/tonemill/vellora, " "$LOG_FILE") == 1 ]] || fail "more than one run started"
[[ $(grep -c "^GET /latest-mac.yml " "$RECORD/requests.log") == 1 ]] || fail "the feed was read more than once"
echo "ok: the second install was ignored while the first ran"
