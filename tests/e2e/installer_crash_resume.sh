#!/usr/bin/env bash
# The installer is killed mid-download; the next run asks the server only for the bytes the first
# one had not yet put safely on disk, confirmed by If-Range, and installs an intact bundle.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 8
archive=$WORK/product/files/tonemill-1.2.0.7z
size=$(stat -c %s "$archive")
start_server --fault '/files/tonemill-1.2.0.7z:rate=1m'
start_installer

record="$DATA_DIR/installer-cache/.installer-tonemill-1.2.0.7z.resume"
claimed() { [[ -f $record ]] && awk '$1 == "range" { print $4 - $2 }' "$record" | head -n 1; }
has_claim() { local bytes; bytes=$(claimed); [[ -n $bytes ]] && ((bytes >= 2 * 1048576)); }
wait_for 60 has_claim || fail "no record of 2 MiB on disk: $(cat "$record" 2>/dev/null)"
kill -KILL "$INSTALLER_PID"
wait "$INSTALLER_PID" 2>/dev/null || true
resume_at=$(awk '$1 == "range" { print $4 }' "$record")
((resume_at < size)) || fail "the whole archive was there before the kill"
before=$(wc -l <"$RECORD/requests.log")

set_faults ""
start_installer
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS after the crash"
check_installed
log_has "resume download installer at $resume_at of $size bytes" || fail "no resume line for $resume_at in the log"

# The second run asked for the archive's size and then only for the bytes from the recorded offset.
asked=$(tail -n +"$((before + 1))" "$RECORD/requests.log" | grep -F "/files/tonemill-1.2.0.7z" | awk '{ print $3 }' | sort | paste -sd' ')
[[ $asked == "- bytes=$resume_at-$((size - 1))" ]] || fail "second run asked for: $asked"
[[ ! -e $record ]] || fail "the record outlived the download"
echo "ok: resumed at $resume_at of $size bytes"
