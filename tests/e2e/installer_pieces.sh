#!/usr/bin/env bash
# Piece hashes in the feed: every piece is checked as it arrives, and the archive is unpacked as
# soon as its last piece has verified, while its whole-file digest is still being taken.
#   corrupt_piece   one byte of one range comes spoilt once: only that piece is fetched again, and
#                   the installation completes;
#   digest_differs  every piece verifies but the feed's SHA-512 is another file's: the early
#                   unpacking is thrown away, nothing is swapped, and the old app stays as it was.
# Usage: installer_pieces.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}
ARCHIVE_PATH=/files/tonemill-1.2.0.7z
PIECE=1048576

# The ranges asked for the archive, in the order they were asked.
archive_ranges() { awk -v path="$ARCHIVE_PATH" '$2 ~ "^" path && $3 != "-" { print $3 }' "$RECORD/requests.log"; }

case $scenario in
corrupt_piece)
    start_desktop
    # Past the size that one connection takes alone, so the download is planned in ranges.
    make_product 60 --piece-size "$PIECE"
    spoilt=40000000
    start_server --fault "$ARCHIVE_PATH:corrupt=$spoilt*1"
    start_installer
    wait_installer 180
    ((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
    check_installed
    piece=$((spoilt / PIECE))
    again="bytes=$((piece * PIECE))-$(((piece + 1) * PIECE - 1))"
    log_has "piece $piece of " || fail "no log line names the spoilt piece $piece"
    # The planned ranges once each, which tile the file, then the spoilt piece alone.
    size=$(stat -c %s "$WORK/product/files/tonemill-1.2.0.7z")
    mapfile -t asked < <(archive_ranges)
    last=$((${#asked[@]} - 1))
    ((last >= 2)) || fail "the archive was asked for ${#asked[@]} ranges: ${asked[*]}"
    [[ ${asked[$last]} == "$again" ]] || fail "the last range asked was ${asked[$last]}, not the piece $again: ${asked[*]}"
    next=0
    while read -r first end; do
        ((first == next)) || fail "the planned ranges do not tile the file: ${asked[*]}"
        next=$((end + 1))
    done < <(printf '%s\n' "${asked[@]:0:last}" | sed 's/bytes=//; s/-/ /' | sort -n)
    ((next == size)) || fail "the planned ranges end at $next, the file at $size: ${asked[*]}"
    # Unpacking started when the last piece was in, before the whole-file digest was done.
    early=$(grep -n "every piece verified" "$LOG_FILE" | head -n 1 | cut -d: -f1)
    unpack=$(grep -n "unpacking into" "$LOG_FILE" | head -n 1 | cut -d: -f1)
    finished=$(grep -n "Download finished" "$LOG_FILE" | head -n 1 | cut -d: -f1)
    [[ -n $early && -n $unpack && -n $finished ]] || fail "the log lacks the early unpacking"
    ((early < unpack && unpack < finished)) || fail "unpacking (line $unpack) did not start between the last piece ($early) and the end of the download ($finished)"
    ;;
digest_differs)
    make_product 8 --piece-size "$PIECE"
    install_old_version
    before=$(tree_listing "$BUNDLE")
    other=$(head -c 100 /dev/zero | openssl dgst -sha512 -binary | base64 -w0)
    sed -i "0,/sha512: .*/s||sha512: $other|" "$WORK/product/latest-mac.yml"
    grep -q "sha512: $other" "$WORK/product/latest-mac.yml" || fail "the feed's digest was not changed"
    start_server
    run_silent
    expect_status 5
    log_has "every piece verified" || fail "the pieces did not verify"
    log_has "the archive unpacked early does not match its digest" || fail "the early unpacking was not undone"
    [[ $(tree_listing "$BUNDLE") == "$before" ]] || fail "the old app changed"
    [[ $(ls -A "$HOME_DIR/Applications") == "$PRODUCT_NAME.app" ]] \
        || fail "the applications folder holds $(ls -A "$HOME_DIR/Applications")"
    leftovers=$(find "$DATA_DIR/installer-cache" -mindepth 1 -maxdepth 1 -type d | head -n 3)
    [[ -z $leftovers ]] || fail "staging left in the cache: $leftovers"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
