#!/usr/bin/env bash
# Servers and archives as makers have them, one per scenario; each installs:
#   farm          three download nodes behind one address, each with its own ETag for the same bytes;
#   short_size    a feed whose archive size is one byte short (its digest right);
#   mac_archive   an archive with __MACOSX/ and .DS_Store beside the bundle, neither installed;
#   ignore_range  a server that answers every range with the whole file: no resume record is left;
#   slow_tracker  a tracking server whose first page takes a second: the phases after it wait for it
#                 instead of cancelling it, and every one reaches the server, in order.
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}

expect_installed() {
    wait_installer 180
    ((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
    check_installed
}

start_desktop
case $scenario in
farm)
    make_product 2
    start_server --fault "/files/:nodes=3"
    start_installer
    expect_installed
    ! log_has "changed on the server" || fail "a node's ETag was taken for a change"
    ;;
short_size)
    make_product 2
    real=$(stat -c %s "$WORK/product/files/tonemill-1.2.0.7z")
    sed -i "0,/size: $real/s//size: $((real - 1))/" "$WORK/product/latest-mac.yml"
    grep -q "size: $((real - 1))" "$WORK/product/latest-mac.yml" || fail "the feed's size was not changed"
    start_server
    start_installer
    expect_installed
    ;;
mac_archive)
    make_product 2 --mac-archiver
    listing=$(7zz l "$WORK/product/files/tonemill-1.2.0.7z")
    [[ $listing == *__MACOSX* && $listing == *.DS_Store* ]] || fail "the archive has no __MACOSX or .DS_Store"
    start_server
    start_installer
    expect_installed
    [[ $(ls -A "$HOME_DIR/Applications") == "$PRODUCT_NAME.app" ]] \
        || fail "the applications folder holds $(ls -A "$HOME_DIR/Applications")"
    ;;
ignore_range)
    # Past the size that one connection takes alone, so the download is planned in ranges.
    make_product 60
    start_server --fault "/files/:ignore-range"
    start_installer
    expect_installed
    leftovers=$(find "$DATA_DIR/installer-cache" -name '*.resume' 2>/dev/null)
    [[ -z $leftovers ]] || fail "resume records left behind: $leftovers"
    ;;
slow_tracker)
    make_product 2
    start_server --fault "/track:delay=1000*1"
    start_installer
    expect_installed
    posted=$(sed -n 's/.*postStateToTracker .*[?&]state=\([^&]*\).*/\1/p' "$LOG_FILE" | paste -sd' ')
    loaded=$(tracked_states | paste -sd' ')
    [[ $loaded == "$posted" ]] || fail "tracking loads: '$loaded' for '$posted'"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
