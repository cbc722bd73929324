#!/usr/bin/env bash
# Mirrors that take over from a failing origin, one scenario a run; the feed lists a second local
# server as the mirror of every file (installer-feed make --mirror).
#   origin_503    the origin answers 503 for the archive, its size request included: it all comes
#                 from the mirror;
#   origin_stall  the origin stops sending a few MiB into every range: the ranges move to the
#                 mirror after the stall period, and the installation ends in a small fraction of
#                 the origin's stall.
# Usage: installer_mirrors.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}
: "${INSTALLER_FEED:?path of installer-feed}"
ARCHIVE_PATH=/files/tonemill-1.2.0.7z

# Past the size one connection takes alone, so the archive comes in several ranges.
make_product 60
mkdir -p "$WORK/mirror-record"
start_feed_server "$FEED_SERVER" "$WORK/product" "$WORK/mirror-record" "$WORK/mirror-server.out" || fail "no mirror server"
MIRROR=$ORIGIN
"$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive "$WORK/product/files/tonemill-1.2.0.7z" \
    --component effects 1.0.0 "$WORK/product/files/components/effects.zip" /files/components/effects.zip \
    --mirror "$MIRROR/" --output "$WORK/product/latest-mac.yml" >/dev/null 2>&1 || fail "the feed with mirrors was not made"
grep -q "$MIRROR/files/tonemill-1.2.0.7z" "$WORK/product/latest-mac.yml" || fail "the feed lists no mirror of the archive"

case $scenario in
origin_503) start_server --fault "$ARCHIVE_PATH:status=503" ;;
origin_stall) start_server --fault "$ARCHIVE_PATH:stall=4000000" ;;
*) fail "unknown scenario $scenario" ;;
esac
started=$SECONDS
run_silent
expect_status 0
elapsed=$((SECONDS - started))
check_installed
mirror_ranges=$(grep -c "^GET $ARCHIVE_PATH.* bytes=" "$WORK/mirror-record/requests.log" || true)
((mirror_ranges > 0)) || fail "the mirror was never asked for a range of the archive"
log_has "takes over" || fail "the log does not say which source took over"
case $scenario in
origin_503)
    ! grep -q "^GET $ARCHIVE_PATH.* bytes=" "$RECORD/requests.log" || fail "a range was asked of the failing origin after its size request"
    ;;
origin_stall)
    # The origin stalls for 600 s; the mirror takes over after one stall period of a few seconds.
    ((elapsed < 60)) || fail "the installation took $elapsed s"
    ;;
esac
echo "ok: $scenario in ${elapsed}s, $mirror_ranges ranges from the mirror"
