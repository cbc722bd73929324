#!/usr/bin/env bash
# The product archive's connection breaks mid-stream; the byte range is asked for again from where
# it broke and the installation completes with an intact bundle.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 4
# The size request may take the first use of the rule; the second is the range's own stream.
start_server --fault '/files/tonemill-1.2.0.7z:cut=1500000*2'
start_installer
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed

# The retry starts from the byte the broken stream had reached, not from the start of the range.
retry=$(grep -o 'part retries 1, offset [0-9]*' "$LOG_FILE" | head -n 1)
[[ -n $retry ]] || fail "no part retry in the log"
offset=${retry##* }
((offset > 0 && offset <= 1500000)) || fail "retried from offset $offset"
grep -q "bytes=$offset-" "$RECORD/requests.log" || fail "no request for the range from $offset: $(cat "$RECORD/requests.log")"
log_has "Download finished" || fail "no end of download in the log"
echo "ok: resumed from $offset"
