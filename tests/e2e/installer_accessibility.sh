#!/usr/bin/env bash
# What a screen reader finds in the real window: the accessibility tree (AT-SPI, on the private
# session bus) holds a progress bar named for the phase, whose value rises through a whole
# installation.
source "$(dirname "$0")/installer_lib.sh"
python=/usr/bin/python3
"$python" -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is needed: ./dev setup"

start_desktop
make_product 64
# Slow enough for the bar to be read many times on the way.
start_server --fault '/files/tonemill-1.2.0.7z:rate=8m'
start_installer
"$python" "$(dirname "$0")/atspi_progress.py" "$(basename "$INSTALLER")" 60 >"$WORK/progress.out" 2>"$WORK/progress.err" &
probe=$!
children+=("$probe")
wait_installer 120
kill "$probe" 2>/dev/null || true
wait "$probe" 2>/dev/null || true
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed

downloading=$(awk '$1 == "Downloading" { print $2 }' "$WORK/progress.out")
(($(wc -l <<<"$downloading") >= 3)) || fail "the progress bar was read fewer than 3 times while downloading: $(cat "$WORK/progress.out" "$WORK/progress.err")"
sort -n -c <<<"$downloading" || fail "the value went down: $downloading"
(($(tail -n 1 <<<"$downloading") > $(head -n 1 <<<"$downloading"))) || fail "the value did not rise: $downloading"
echo "ok: the progress bar rises from $(head -n 1 <<<"$downloading") to $(tail -n 1 <<<"$downloading") for a screen reader"
