#!/usr/bin/env bash
# A whole installation in a real window: feed, downloads, component, manifest, bundle, tracking,
# then the installer quits by itself with status 0.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 2
start_server --fault '/files:rate=1m'
start_installer
# The window's process shows the page's frames from shared memory: no GL driver is loaded into it,
# where a software one alone maps a whole compiler.
wait_for 60 log_has "frontend init" || fail "the page never logged"
drivers=$(grep -oE '[^/ ]*(_dri\.so|libEGL_mesa[^ ]*|libLLVM[^ ]*)$' "/proc/$INSTALLER_PID/maps" | sort -u | paste -sd' ' || true)
[[ -z $drivers ]] || fail "the installer process loaded GL drivers: $drivers"
# ... and what it changed in its environment for that is not handed on to the page's processes.
for child in $(pgrep -P "$INSTALLER_PID" || true); do
    ! tr '\0' '\n' <"/proc/$child/environ" | grep -qE '^(GDK_GL|__EGL_VENDOR_LIBRARY_FILENAMES)=' ||
        fail "$(cat "/proc/$child/comm") inherited the installer's GL settings"
done
wait_installer 120
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"

check_installed
log_has "frontend init" || fail "the page never logged"
log_has "get config finish, version: 1.2.0" || fail "the feed was not read"
log_has "Download finished" || fail "no end of download in the log"
log_has "write components.json" || fail "the manifest was not logged"
log_has "quit app" || fail "the installer did not quit through quit_app"
if [[ $(id -u) == 0 ]]; then
    # Root never opens the app, which would run with root's rights (installer_silent.sh success
    # opens it as a user of its own).
    [[ ! -e $RECORD/xdg-open ]] || fail "the app was opened as root: $(cat "$RECORD/xdg-open")"
    log_has "the app was not opened: the installer runs as root" || fail "the log does not say why the app was not opened"
else
    [[ $(cat "$RECORD/xdg-open" 2>/dev/null) == "$BUNDLE" ]] || fail "the installed app was not opened: '$(cat "$RECORD/xdg-open" 2>/dev/null)'"
fi

# Every phase is posted to the tracker once, in the order the installation went through them. The
# page drops state changes that come within 150 ms of each other, so "Installing" may be skipped
# when unpacking is quick.
posted=$(sed -n 's/.*postStateToTracker .*[?&]state=\([^&]*\).*/\1/p' "$LOG_FILE" | paste -sd' ')
[[ $posted =~ ^Parsing\ Downloading\ (Installing\ )?success$ ]] || fail "posted states: '$posted'"
# The tracking window loads one address after the other, each once the one before has been sent:
# every posted phase reaches the tracking server, in order, however fast the installation was.
wait_for 10 bash -c "[[ \$(grep -c 'state=' '$RECORD/tracks.log' 2>/dev/null) -ge $(wc -w <<<"$posted") ]]" || true
loaded=$(tracked_states | paste -sd' ')
[[ $loaded == "$posted" ]] || fail "tracking loads: '$loaded' for '$posted'"
[[ ! -s $RECORD/reports.log ]] || fail "a successful run sent a bug report"
echo "ok: installed $BUNDLE"
