#!/usr/bin/env bash
# The installer as a whole, beside the tools a user would otherwise reach for, in one run:
# - the digest check (calc_md5, calc_sha512) against openssl dgst on the same file;
# - start-up, from exec to the page's first log line ("frontend init"), under Xvfb;
# - the stripped executable's size beside curl's and aria2c's;
# - a whole installation of a 512 MiB product from the local feed server: wall time and peak
#   memory against aria2c -x4 -s4 followed by 7zz x on the same archive and server.
# Figures are ratios to the peers measured here, never pass/fail times.
# Settings: BENCH_SIZE_MIB (default 512), BENCH_RUNS (default 3; the median run is shown).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build}
WORK=$BUILD/bench-installer
SIZE_MIB=${BENCH_SIZE_MIB:-512}
RUNS=${BENCH_RUNS:-3}

cmake --build "$BUILD" --target online-installer feed-server digest-file >/dev/null
INSTALLER=$BUILD/bin/online-installer
FEED_SERVER=$BUILD/bin/feed-server
DIGEST=$BUILD/bin/digest-file
PRODUCT_NAME="Vellora Tonemill Converter"
source "$ROOT/tools/session.sh"

rm -rf "$WORK/run"
mkdir -p "$WORK/run"
children=()
dbus_pid=""
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
    [[ -z $dbus_pid ]] || kill "$dbus_pid" 2>/dev/null || true
    rm -rf "$WORK/run"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure RESULT_VAR COMMAND...: runs the command to its end, polling the high-water mark of its
# resident memory (and of every process below it); sets RESULT_VAR to "wall_s peak_kib tree_kib".
measure() {
    local __var=$1
    shift
    local start end pid peak=0 tree=0 deadline=$((SECONDS + 900))
    start=$(now)
    "$@" >"$WORK/run/last.out" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if ((SECONDS > deadline)); then
            kill "$pid"
            echo "still running after 900 s: $*" >&2
            exit 1
        fi
        read -r peak tree < <(peaks "$pid" "$peak" "$tree")
        sleep 0.05
    done
    wait "$pid" || { echo "failed: $*" >&2; cat "$WORK/run/last.out" >&2; exit 1; }
    end=$(now)
    printf -v "$__var" '%s %s %s' "$(elapsed "$start" "$end")" "$peak" "$tree"
}
# peaks PID PEAK TREE: the process's VmHWM and the sum of VmHWM over it and its descendants,
# each kept at the highest value seen so far.
peaks() {
    local pid=$1 peak=$2 tree=$3 own sum=0 p hwm
    own=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    for p in $pid $(descendants "$pid"); do
        hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
        sum=$((sum + ${hwm:-0}))
    done
    ((${own:-0} > peak)) && peak=$own
    ((sum > tree)) && tree=$sum
    echo "$peak $tree"
}
descendants() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}

# ---- a private display for the windowed runs
start_private_desktop "$WORK/run"

# ---- the product: SIZE_MIB of incompressible payload in the 7z archive
if [[ ! -f $WORK/product/latest-mac.yml || $(cat "$WORK/product/.payload" 2>/dev/null) != "$SIZE_MIB" ]]; then
    echo "making a ${SIZE_MIB} MiB sample product"
    "$ROOT/tools/make-sample-product" "$WORK/product" "$SIZE_MIB" >/dev/null
    echo "$SIZE_MIB" >"$WORK/product/.payload"
fi
ARCHIVE=$WORK/product/files/tonemill-1.2.0.7z
ARCHIVE_MIB=$(awk -v s="$(stat -c %s "$ARCHIVE")" 'BEGIN { printf "%.0f", s / 1048576 }')

start_feed_server "$FEED_SERVER" "$WORK/product" "$WORK/run/record" "$WORK/run/server.out"

declare -A wall peak tree
record() {  # record NAME "wall peak tree" ...: keeps the run with the median wall time
    local name=$1
    shift
    local line
    line=$(printf '%s\n' "$@" | sort -n -k1,1 | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }')
    read -r "wall[$name]" "peak[$name]" "tree[$name]" <<<"$line"
}

# ---- digests
echo "digests of the ${ARCHIVE_MIB} MiB archive, $RUNS runs each"
for kind in md5 sha512; do
    a=() b=()
    for _ in $(seq "$RUNS"); do
        measure r openssl dgst "-$kind" "$ARCHIVE"; a+=("$r")
        measure r "$DIGEST" "$kind" "$ARCHIVE"; b+=("$r")
    done
    record "$kind-openssl" "${a[@]}"
    record "$kind-ours" "${b[@]}"
done

# ---- start-up to the page's first log line; the feed address is a closed port, so no install
echo "start-up to the first page log line, $((RUNS + 2)) runs"
startups=()
for i in $(seq 0 $((RUNS + 2))); do
    home=$WORK/run/start-home
    rm -rf "$home" && mkdir -p "$home"
    start=$(now)
    env -u XDG_DATA_HOME HOME="$home" FEED_URL="http://127.0.0.1:9/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="http://127.0.0.1:9/BugReport.php" "$INSTALLER" >"$WORK/run/start.out" 2>&1 &
    pid=$!
    log="$home/Library/Logs/com.vellora.tonemill.converter.installer/$PRODUCT_NAME Installer.log"
    wait_for 60 grep -q "frontend init" "$log" || { echo "no page log line" >&2; exit 1; }
    end=$(now)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    ((i == 0)) || startups+=("$(elapsed "$start" "$end")")  # the first run only warms the caches
done
startup=$(printf '%s\n' "${startups[@]}" | median)

# ---- executable size
strip -o "$WORK/run/online-installer.stripped" "$INSTALLER"
size_ours=$(stat -c %s "$WORK/run/online-installer.stripped")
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

# ---- a whole installation against aria2c + 7zz
echo "installing the ${ARCHIVE_MIB} MiB product, $RUNS runs"
a=() x=() ours=()
for _ in $(seq "$RUNS"); do
    out=$WORK/run/peer
    rm -rf "$out" && mkdir -p "$out"
    measure r aria2c -q -x4 -s4 -k1M --file-allocation=none -d "$out" -o product.7z "$ORIGIN/files/tonemill-1.2.0.7z"
    a+=("$r")
    measure r 7zz x -y "$out/product.7z" "-o$out/Applications/"
    x+=("$r")
    rm -rf "$out"
    home=$WORK/run/install-home
    rm -rf "$home" && mkdir -p "$home"
    measure r env -u XDG_DATA_HOME HOME="$home" FEED_URL="$ORIGIN/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$INSTALLER"
    [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" ]] || { echo "the installation left no bundle" >&2; exit 1; }
    ours+=("$r")
    rm -rf "$home"
done
record aria2c "${a[@]}"
record 7zz "${x[@]}"
record install "${ours[@]}"

# ---- the table
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
row() { printf "| %-54s | %15s | %-44s |\n" "$1" "$2" "$3"; }

echo
row "measure" "figure" "ratio to the peer"
printf "|%s|%s|%s|\n" "$(printf -- '-%.0s' {1..56})" "$(printf -- '-%.0s' {1..17})" "$(printf -- '-%.0s' {1..46})"
for kind in md5 sha512; do
    row "$kind of ${ARCHIVE_MIB} MiB: openssl dgst -$kind" "${wall[$kind-openssl]} s" "1.00x (peer)"
    row "$kind of ${ARCHIVE_MIB} MiB: calc_$kind" "${wall[$kind-ours]} s" \
        "$(ratio "${wall[$kind-ours]}" "${wall[$kind-openssl]}") the time of openssl"
done
row "start-up to \"frontend init\" (median of $((RUNS + 2)))" "$startup s" "no peer"
row "stripped online-installer (page embedded)" "$(mib $((size_ours / 1024))) MiB" \
    "$(ratio "$size_ours" "$size_curl") curl, $(ratio "$size_ours" "$size_aria2c") aria2c"
row "curl + libcurl / aria2c + libaria2" "$(mib $((size_curl / 1024))) / $(mib $((size_aria2c / 1024))) MiB" "peers"
peer_wall=$(awk -v a="${wall[aria2c]}" -v b="${wall[7zz]}" 'BEGIN { printf "%.3f", a + b }')
peer_peak=$((peak[aria2c] > peak[7zz] ? peak[aria2c] : peak[7zz]))
row "install ${ARCHIVE_MIB} MiB: aria2c -x4 -s4, then 7zz x" "$peer_wall s" "1.00x (peer)"
row "install ${ARCHIVE_MIB} MiB: online-installer, start to exit" "${wall[install]} s" \
    "$(ratio "${wall[install]}" "$peer_wall") the time (includes 1.5 s quit wait)"
row "peak memory: aria2c / 7zz x" "$(mib "${peak[aria2c]}") / $(mib "${peak[7zz]}") MiB" "peers"
row "peak memory: installer process" "$(mib "${peak[install]}") MiB" \
    "$(ratio "${peak[install]}" "$peer_peak") the larger peer"
row "peak memory: installer with its web and 7z processes" "$(mib "${tree[install]}") MiB" \
    "$(ratio "${tree[install]}" "$peer_peak") the larger peer"
