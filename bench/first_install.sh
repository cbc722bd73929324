#!/usr/bin/env bash
# A first installation of a product shaped like many real ones, beside aria2c -x4 -s4 then 7zz x:
# a stored 7z (no compression) of BENCH_SIZE_MIB, one resource file of that size beside 300 small
# files and a framework with symbolic links, published with installer-feed make (tree included)
# and served by nginx on 127.0.0.1.
# - wall time from the page's "frontend init" to "installer completed", and from exec to exit;
# - CPU time (user + system) of the whole process tree and of each process in it: the installer,
#   its web processes, 7z; beside aria2c's and 7zz's;
# - the same with the feed signed, by the installer built with the tests' signing key, as a
#   shipped installer runs it;
# - the same installation with --silent, which has no window: what the page costs.
# BENCH_INSTALLER and BENCH_SIGNED_INSTALLER name other builds of the two installers to measure,
# such as copies kept from before a change.
# Writes its rows to $BUILD/bench-results/first_install.tsv; run alone, it prints them as a table too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cmake --build "$BUILD" --target test-installer test-signed-installer installer-feed bench_measure >/dev/null
# The installer as shipped but for its helper programs (see bench/installer.sh).
INSTALLER=${BENCH_INSTALLER:-$BUILD/tests/test-installer}
SIGNED_INSTALLER=${BENCH_SIGNED_INSTALLER:-$BUILD/tests/test-signed-installer}
export INSTALLER_FEED=$BUILD/bin/installer-feed
source "$BUILD/identity.sh"
bench_begin first_install
RUN=$WORK/run

start_private_desktop "$RUN"

PRODUCT=$WORK/product
shape="stored $SIZE_MIB"
if [[ ! -f $PRODUCT/latest-mac.yml || $(cat "$PRODUCT/.shape" 2>/dev/null) != "$shape" ]]; then
    echo "making a ${SIZE_MIB} MiB stored sample product"
    "$ROOT/tools/make-sample-product" --stored --framework-links --tree "$PRODUCT" "$SIZE_MIB" >/dev/null
    echo "$shape" >"$PRODUCT/.shape"
fi
ARCHIVE=$PRODUCT/files/tonemill-1.2.0.7z
# Made again each time with the key the signed installer was built with; the tree is the unsigned
# feed's business, a first installation never reads it.
"$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive "$ARCHIVE" \
    --component effects 1.0.0 "$PRODUCT/files/components/effects.zip" /files/components/effects.zip \
    --key "$BUILD/tests/sign/test-only-signing-key.pem" --output "$PRODUCT/latest-signed.yml" >/dev/null
ARCHIVE_MIB=$(awk -v s="$(stat -c %s "$ARCHIVE")" 'BEGIN { printf "%.0f", s / 1048576 }')

start_nginx "$PRODUCT" "$RUN/nginx"
load_before=$(load_average)

# span OUTPUT FROM TO: seconds between the first lines of OUTPUT matching FROM and TO.
span() {
    awk -v from="$2" -v to="$3" '$0 ~ from && !a { a = $1 } $0 ~ to && !b { b = $1 } END { printf "%.3f\n", b - a }' "$1"
}
spans=()
signed_spans=()
echo "installing the ${ARCHIVE_MIB} MiB stored product, windowed, signed and --silent, beside aria2c + 7zz (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    out=$RUN/peer
    rm -rf "$out" && mkdir -p "$out" && sync
    measure aria2c aria2c -q -x4 -s4 -k1M --file-allocation=none -d "$out" -o product.7z \
        "$NGINX_ORIGIN/files/tonemill-1.2.0.7z"
    sync
    measure 7zz 7zz x -y "$out/product.7z" "-o$out/Applications/"
    rm -rf "$out"
    for mode in window signed silent; do
        home=$RUN/home
        rm -rf "$home" && mkdir -p "$home" && sync
        case $mode in
            window)
                measure install env -u XDG_DATA_HOME HOME="$home" FEED_URL="$NGINX_ORIGIN/latest-mac.yml" \
                    BUG_REPORT_CONFIG_URL="$NGINX_ORIGIN/bugreport/BugReport.php" "$INSTALLER"
                spans+=("$(span "$RUN/install.out" '\] frontend init$' '\] installer completed$')")
                ;;
            signed)
                measure install_signed env -u XDG_DATA_HOME HOME="$home" FEED_URL="$NGINX_ORIGIN/latest-signed.yml" \
                    BUG_REPORT_CONFIG_URL="$NGINX_ORIGIN/bugreport/BugReport.php" "$SIGNED_INSTALLER"
                signed_spans+=("$(span "$RUN/install_signed.out" '\] frontend init$' '\] installer completed$')")
                ;;
            silent)
                measure install_silent env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
                    FEED_URL="$NGINX_ORIGIN/latest-mac.yml" BUG_REPORT_CONFIG_URL="$NGINX_ORIGIN/bugreport/BugReport.php" \
                    "$INSTALLER" --silent
                ;;
        esac
        [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" &&
            -L "$home/Applications/$PRODUCT_NAME.app/Contents/Frameworks/Engine.framework/Resources" ]] ||
            { echo "the $mode installation left no whole bundle" >&2; exit 1; }
    done
    rm -rf "${RUN:?}/home"
done
load_after=$(load_average)

peer="aria2c -x4 -s4, then 7zz x"
peer_wall=$(sum "$(wall aria2c)" "$(wall 7zz)")
peer_cpu=$(sum "$(cpu aria2c)" "$(cpu 7zz)")
what="first install, $ARCHIVE_MIB MiB stored 7z"
result "$what: \"frontend init\" to \"installer completed\", median of $RUNS" \
    "$(seconds "$(median_of "${spans[@]}")")" "$peer: $(seconds "$peer_wall")" \
    "$(ratio "$(median_of "${spans[@]}")" "$peer_wall") time"
result "$what: time from exec to exit" "$(seconds "$(wall install)")" "$peer: $(seconds "$peer_wall")" \
    "$(ratio "$(wall install)" "$peer_wall") time"
result "$what: CPU time (user + system) of the whole process tree" "$(seconds "$(cpu install)")" \
    "$peer: $(seconds "$peer_cpu")" "$(ratio "$(cpu install)" "$peer_cpu") CPU"
result "$what, signed: \"frontend init\" to \"installer completed\", median of $RUNS" \
    "$(seconds "$(median_of "${signed_spans[@]}")")" "$peer: $(seconds "$peer_wall")" \
    "$(ratio "$(median_of "${signed_spans[@]}")" "$peer_wall") time"
result "$what, signed: time from exec to exit" "$(seconds "$(wall install_signed)")" "$peer: $(seconds "$peer_wall")" \
    "$(ratio "$(wall install_signed)" "$peer_wall") time"
result "$what, signed: CPU time of the whole process tree" "$(seconds "$(cpu install_signed)")" \
    "$peer: $(seconds "$peer_cpu")" "$(ratio "$(cpu install_signed)" "$peer_cpu") CPU"
result "$what --silent: time from exec to exit" "$(seconds "$(wall install_silent)")" \
    "$peer: $(seconds "$peer_wall")" "$(ratio "$(wall install_silent)" "$peer_wall") time"
result "$what --silent: CPU time of the whole process tree" "$(seconds "$(cpu install_silent)")" \
    "$peer: $(seconds "$peer_cpu")" "$(ratio "$(cpu install_silent)" "$peer_cpu") CPU"
# Each process's own CPU in the median run; what ends within 10 ms of a sample is not seen, so the
# processes add up to a little less than the tree.
for name in aria2c 7zz; do
    result "$what: CPU time of the peer's $name" "$(seconds "$(cpu "$name")")" "-" "-"
done
for name in install install_signed install_silent; do
    case $name in
        install) label=$what ;;
        install_signed) label="$what, signed" ;;
        install_silent) label="$what --silent" ;;
    esac
    while read -r pid process seconds_used; do
        result "$label: CPU time of $process ($pid)" "$(seconds "$seconds_used")" "-" "-"
    done < <(cpu_by_process "$name")
done
result "$what: load average before and after the runs ($(nproc) cores)" "$load_before" "$load_after" "-"

[[ -n ${BENCH_MERGED:-} ]] || { echo; print_table "$RESULT_FILE"; }
