#!/usr/bin/env bash
# The ranged download and the digest check against the tools a user would otherwise reach for:
# - download_file, curl and aria2c -x4 -s4 fetching one file from a local nginx, unthrottled and
#   with each connection held to 20 MiB/s: wall time and peak memory; and beside download_file, one
#   curl per range of its plan, all at once, which is as fast as the server lets those ranges go;
# - calc_md5 and calc_sha512 against openssl dgst on the same file.
# Writes its rows to $BUILD/bench-results/download.tsv; run alone, it prints them as a table too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE=$((SIZE_MIB * 1048576))

cmake --build "$BUILD" --target bench_download bench_measure digest-file >/dev/null
DRIVER=$BUILD/bin/bench_download
DIGEST=$BUILD/bin/digest-file
bench_begin download
RUN=$WORK/run
mkdir -p "$WORK/www" "$RUN/out"

FILE=$WORK/www/big.bin
if [[ ! -f $FILE || $(stat -c %s "$FILE") -ne $SIZE ]]; then
    echo "generating ${SIZE_MIB} MiB of random bytes"
    head -c "$SIZE" /dev/urandom >"$FILE.part"
    mv "$FILE.part" "$FILE"
fi

start_nginx "$WORK/www" "$RUN/fast"
FAST_ORIGIN=$NGINX_ORIGIN
start_nginx "$WORK/www" "$RUN/slow" "limit_rate 20m;"
SLOW_ORIGIN=$NGINX_ORIGIN

OUT=$RUN/out
# A download counts only if the whole file arrived.
check_size() {
    local got
    got=$(stat -c %s "$OUT"/big.bin* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
    ((got == SIZE)) || { echo "$1 left $got of $SIZE bytes" >&2; exit 1; }
    rm -f "$OUT"/big.bin*
}
# The ranges download_file asks for (download/part_plan.cpp), each fetched by a curl of its own at
# the same time: what the server's pacing allows four equal ranges, with no client logic at all.
PARTS=$(awk -v s="$SIZE" 'BEGIN { n = s <= 52428800 ? 1 : int((s + 31457279) / 31457280); print (n > 4 ? 4 : n) }')
PART_SIZE=$(((SIZE + PARTS - 1) / PARTS))
cat >"$RUN/ranged-curls" <<'SCRIPT'
#!/usr/bin/env bash
# ranged-curls URL DIR SIZE PART_SIZE
pids=()
for ((start = 0; start < $3; start += $4)); do
    end=$((start + $4 - 1 < $3 - 1 ? start + $4 - 1 : $3 - 1))
    curl -sf -r "$start-$end" -o "$2/big.bin.$start" "$1" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
SCRIPT
chmod +x "$RUN/ranged-curls"
downloads() {  # downloads LABEL URL RUNS
    local label=$1 url=$2
    for _ in $(seq "$3"); do
        measure "$label-curl" curl -s -o "$OUT/big.bin" "$url"
        check_size curl
        measure "$label-aria2c" aria2c -q -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true \
            --auto-file-renaming=false -d "$OUT" -o big.bin "$url"
        check_size aria2c
        measure "$label-ours" "$DRIVER" "$url" "$OUT"
        check_size download_file
        measure "$label-curls" "$RUN/ranged-curls" "$url" "$OUT" "$SIZE" "$PART_SIZE"
        check_size "$PARTS ranged curls"
    done
}

echo "downloading ${SIZE_MIB} MiB from nginx, unthrottled (median of $RUNS) and at 20 MiB/s per connection (one run)"
downloads unthrottled "$FAST_ORIGIN/big.bin" "$RUNS"
# At 20 MiB/s the times hardly vary, and one curl run of 512 MiB takes half a minute.
downloads throttled "$SLOW_ORIGIN/big.bin" 1

echo "digests of the same file (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    for kind in md5 sha512; do
        measure "$kind-openssl" openssl dgst "-$kind" "$FILE"
        measure "$kind-ours" "$DIGEST" "$kind" "$FILE"
    done
done

# Time and peak memory of the median run, and their ratios to the peer's.
time_and_memory() { echo "$(seconds "$(wall "$1")"), $(mib "$(peak "$1")")"; }
both_ratios() {
    echo "$(ratio "$(wall "$1")" "$(wall "$2")") time, $(ratio "$(peak "$1")" "$(peak "$2")") memory"
}
for label in unthrottled throttled; do
    case $label in
        unthrottled) title="ranged download of $SIZE_MIB MiB, unthrottled: download_file" ;;
        throttled) title="ranged download of $SIZE_MIB MiB, 20 MiB/s per connection: download_file" ;;
    esac
    result "$title" "$(time_and_memory "$label-ours")" "curl: $(time_and_memory "$label-curl")" \
        "$(both_ratios "$label-ours" "$label-curl")"
    result "$title" "$(time_and_memory "$label-ours")" "aria2c -x4 -s4: $(time_and_memory "$label-aria2c")" \
        "$(both_ratios "$label-ours" "$label-aria2c")"
    result "$title" "$(seconds "$(wall "$label-ours")")" \
        "$PARTS curls at once on the same ranges: $(seconds "$(wall "$label-curls")")" \
        "$(ratio "$(wall "$label-ours")" "$(wall "$label-curls")") time"
done
result "MD5 of $SIZE_MIB MiB: calc_md5" "$(seconds "$(wall md5-ours)")" \
    "openssl dgst -md5: $(seconds "$(wall md5-openssl)")" "$(ratio "$(wall md5-ours)" "$(wall md5-openssl)") time"
result "SHA-512 of $SIZE_MIB MiB: calc_sha512" "$(seconds "$(wall sha512-ours)")" \
    "openssl dgst -sha512: $(seconds "$(wall sha512-openssl)")" \
    "$(ratio "$(wall sha512-ours)" "$(wall sha512-openssl)") time"

[[ -n ${BENCH_MERGED:-} ]] || { echo; print_table "$RESULT_FILE"; }
