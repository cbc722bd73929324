#!/usr/bin/env bash
# The installer as a whole, beside the tools a user would otherwise reach for:
# - start-up, from exec to the page's first log line ("frontend init"), under Xvfb;
# - the stripped executable's size beside curl's and aria2c's;
# - a whole installation of a BENCH_SIZE_MIB product from the local feed server: wall time and
#   peak memory against aria2c -x4 -s4 followed by 7zz x on the same archive and server;
# - the same installation signed, by the installer built with the tests' signing key, against the
#   unsigned one: checking signatures must cost no time beyond the noise.
# Writes its rows to $BUILD/bench-results/installer.tsv; run alone, it prints them as a table too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cmake --build "$BUILD" --target online-installer test-signed-installer installer-feed feed-server bench_measure >/dev/null
INSTALLER=$BUILD/bin/online-installer
SIGNED_INSTALLER=$BUILD/tests/test-signed-installer
export INSTALLER_FEED=$BUILD/bin/installer-feed
FEED_SERVER=$BUILD/bin/feed-server
PRODUCT_NAME="Vellora Tonemill Converter"
LOG_NAME="Library/Logs/com.vellora.tonemill.converter.installer/$PRODUCT_NAME Installer.log"
bench_begin installer
RUN=$WORK/run

start_private_desktop "$RUN"
# After installing, the installer opens the bundle with xdg-open, which here starts a browser that
# outlives it; the peers open nothing, so a stand-in that does nothing comes first on PATH.
mkdir -p "$RUN/bin"
printf '#!/bin/sh\nexit 0\n' >"$RUN/bin/xdg-open"
chmod +x "$RUN/bin/xdg-open"
export PATH="$RUN/bin:$PATH"

# ---- the product: SIZE_MIB of incompressible payload in the 7z archive
if [[ ! -f $WORK/product/latest-mac.yml || $(cat "$WORK/product/.payload" 2>/dev/null) != "$SIZE_MIB" ]]; then
    echo "making a ${SIZE_MIB} MiB sample product"
    "$ROOT/tools/make-sample-product" "$WORK/product" "$SIZE_MIB" >/dev/null
    echo "$SIZE_MIB" >"$WORK/product/.payload"
fi
ARCHIVE=$WORK/product/files/tonemill-1.2.0.7z
# The same files under a second feed, signed with the key the signed installer was built with.
"$INSTALLER_FEED" make --version 1.2.0 --archive "$ARCHIVE" \
    --component effects 1.0.0 "$WORK/product/files/components/effects.zip" /files/components/effects.zip \
    --key "$ROOT/tests/fixtures/sign/test-only-signing-key.pem" --output "$WORK/product/latest-signed.yml" >/dev/null
ARCHIVE_MIB=$(awk -v s="$(stat -c %s "$ARCHIVE")" 'BEGIN { printf "%.0f", s / 1048576 }')

start_feed_server "$FEED_SERVER" "$WORK/product" "$RUN/record" "$RUN/server.out"

# ---- start-up to the page's first log line; the feed address is a closed port, so no install
now() { date +%s.%N; }
echo "start-up to the first page log line, $((RUNS + 2)) runs"
startups=()
for i in $(seq 0 $((RUNS + 2))); do
    home=$RUN/start-home
    rm -rf "$home" && mkdir -p "$home"
    start=$(now)
    env -u XDG_DATA_HOME HOME="$home" FEED_URL="http://127.0.0.1:9/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="http://127.0.0.1:9/BugReport.php" "$INSTALLER" >"$RUN/start.out" 2>&1 &
    pid=$!
    wait_for 60 grep -q "frontend init" "$home/$LOG_NAME" || { echo "no page log line" >&2; exit 1; }
    end=$(now)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    ((i == 0)) || startups+=("$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")  # i == 0 warms the caches
done

# ---- a whole installation against aria2c + 7zz
echo "installing the ${ARCHIVE_MIB} MiB product (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    out=$RUN/peer
    rm -rf "$out" && mkdir -p "$out"
    measure aria2c aria2c -q -x4 -s4 -k1M --file-allocation=none -d "$out" -o product.7z \
        "$ORIGIN/files/tonemill-1.2.0.7z"
    measure 7zz 7zz x -y "$out/product.7z" "-o$out/Applications/"
    rm -rf "$out"
    home=$RUN/install-home
    rm -rf "$home" && mkdir -p "$home"
    measure install env -u XDG_DATA_HOME HOME="$home" FEED_URL="$ORIGIN/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$INSTALLER"
    [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" ]] ||
        { echo "the installation left no bundle" >&2; exit 1; }
    rm -rf "$home" && mkdir -p "$home"
    measure install_signed env -u XDG_DATA_HOME HOME="$home" FEED_URL="$ORIGIN/latest-signed.yml" \
        BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$SIGNED_INSTALLER"
    [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" ]] ||
        { echo "the signed installation left no bundle" >&2; exit 1; }
    rm -rf "$home"
done

# ---- executable size
strip -o "$RUN/online-installer.stripped" "$INSTALLER"
size_ours=$(stat -c %s "$RUN/online-installer.stripped")
# Peers count with the one library that does their work (libcurl, libaria2); system libraries that
# every program shares are left out on both sides.
with_library() {  # with_library PROGRAM LIBRARY_PATTERN: bytes of the program and its library
    local program library
    program=$(command -v "$1")
    library=$(ldd "$program" | awk -v p="$2" '$1 ~ p { print $3 }')
    echo $(($(stat -L -c %s "$program") + $(stat -L -c %s "$library")))
}
size_curl=$(with_library curl libcurl)
size_aria2c=$(with_library aria2c libaria2)

# ---- the rows
result "start-up to \"frontend init\" under Xvfb, median of $((RUNS + 2))" \
    "$(seconds "$(median_of "${startups[@]}")")" "none measured" "-"
for peer in curl aria2c; do
    case $peer in
        curl) name="curl + libcurl" size=$size_curl ;;
        aria2c) name="aria2c + libaria2" size=$size_aria2c ;;
    esac
    result "stripped online-installer, page embedded" "$(mib $((size_ours / 1024)))" \
        "$name: $(mib $((size / 1024)))" "$(ratio "$size_ours" "$size") size"
done
peer_wall=$(sum "$(wall aria2c)" "$(wall 7zz)")
peer_peak=$(($(peak aria2c) > $(peak 7zz) ? $(peak aria2c) : $(peak 7zz)))
peer="aria2c -x4 -s4, then 7zz x"
result "install $ARCHIVE_MIB MiB: time from start to exit (includes the 1.5 s quit wait)" \
    "$(seconds "$(wall install)")" "$peer: $(seconds "$peer_wall")" "$(ratio "$(wall install)" "$peer_wall") time"
result "install $ARCHIVE_MIB MiB signed (every file's signature checked): time" \
    "$(seconds "$(wall install_signed)")" "unsigned, same installer without a key: $(seconds "$(wall install)")" \
    "$(ratio "$(wall install_signed)" "$(wall install)") time"
result "install $ARCHIVE_MIB MiB: peak memory of the installer process" "$(mib "$(peak install)")" \
    "$peer: $(mib "$(peak aria2c)") / $(mib "$(peak 7zz)")" "$(ratio "$(peak install)" "$peer_peak") the larger"
result "install $ARCHIVE_MIB MiB: peak memory with its web and 7z processes" "$(mib "$(tree install)")" \
    "$peer: $(mib "$(peak aria2c)") / $(mib "$(peak 7zz)")" "$(ratio "$(tree install)" "$peer_peak") the larger"

[[ -n ${BENCH_MERGED:-} ]] || { echo; print_table "$RESULT_FILE"; }
