#!/usr/bin/env bash
# Downloads one large file from a local nginx with download_file (alone, and followed by its SHA-512
# check), with curl and with aria2c, unthrottled and at 20 MiB/s per connection, and times the
# SHA-512 against openssl. Prints wall time, CPU time and peak memory side by side with ratios.
# Settings: BENCH_SIZE_MIB (default 512), BENCH_RUNS (default 3; the median run is shown).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-$PWD/build}
WORK=$BUILD/bench-download
SIZE_MIB=${BENCH_SIZE_MIB:-512}
RUNS=${BENCH_RUNS:-3}
SIZE=$((SIZE_MIB * 1048576))

cmake --build "$BUILD" --target bench_download bench_measure >/dev/null
DRIVER=$BUILD/bin/bench_download
MEASURE=$BUILD/bin/bench_measure

rm -rf "$WORK/results" "$WORK/out"
mkdir -p "$WORK/www" "$WORK/temp" "$WORK/logs" "$WORK/results" "$WORK/out"
FILE=$WORK/www/big.bin
if [[ ! -f $FILE || $(stat -c %s "$FILE") -ne $SIZE ]]; then
  echo "generating ${SIZE_MIB} MiB of random bytes"
  head -c "$SIZE" /dev/urandom >"$FILE.part"
  mv "$FILE.part" "$FILE"
fi
EXPECTED=$(openssl dgst -sha512 -binary "$FILE" | base64 -w0)

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
FAST_PORT=18460
while ! port_is_free $FAST_PORT; do FAST_PORT=$((FAST_PORT + 1)); done
SLOW_PORT=$((FAST_PORT + 1))
while ! port_is_free $SLOW_PORT; do SLOW_PORT=$((SLOW_PORT + 1)); done

# Our own instance with its own prefix, pid file, logs and temp folders; never the system service.
# As root nginx would hand its workers to "nobody", who may not read the build folder.
user_line=""
[[ $(id -u) == 0 ]] && user_line="user root;"
cat >"$WORK/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$FAST_PORT; root $WORK/www; }
  server { listen 127.0.0.1:$SLOW_PORT; root $WORK/www; limit_rate 20m; }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/logs/error.log" &
NGINX_PID=$!
trap 'kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; rm -rf "$WORK/out"' EXIT
for _ in $(seq 100); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$SLOW_PORT/big.bin" && break
  sleep 0.1
done

OUT=$WORK/out
# run NAME COMMAND...: one measured run, appended to results/NAME; a failed run stops the benchmark.
run() {
  local name=$1
  shift
  rm -rf "$OUT" && mkdir -p "$OUT"
  "$MEASURE" "$WORK/results/$name" "$@" >"$WORK/logs/$name.out" 2>&1
  local code
  code=$(tail -n 1 "$WORK/results/$name" | cut -d' ' -f5)
  if [[ $code != 0 ]]; then
    echo "$name failed with exit code $code:" >&2
    cat "$WORK/logs/$name.out" >&2
    exit 1
  fi
}
# A download row counts only if the whole file arrived.
check_size() {
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo 0)
  if [[ $got -ne $SIZE ]]; then
    echo "$2 left $got of $SIZE bytes" >&2
    exit 1
  fi
}

downloads() {
  local label=$1 url=$2 runs=$3
  for _ in $(seq "$runs"); do
    run "$label-curl" curl -s -o "$OUT/big.bin" "$url"
    check_size "$OUT/big.bin" curl
    run "$label-aria2c" aria2c -q -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true \
      --auto-file-renaming=false -d "$OUT" -o big.bin "$url"
    check_size "$OUT/big.bin" aria2c
    run "$label-download_file" "$DRIVER" download "$url" "$OUT"
    check_size "$OUT/big.bin" download_file
    run "$label-verify" "$DRIVER" verify "$url" "$OUT" "$EXPECTED"
  done
}

echo "file: ${SIZE_MIB} MiB; nginx on 127.0.0.1:$FAST_PORT (unthrottled) and :$SLOW_PORT (limit_rate 20m)"
downloads unthrottled "http://127.0.0.1:$FAST_PORT/big.bin" "$RUNS"
downloads throttled "http://127.0.0.1:$SLOW_PORT/big.bin" 1
for _ in $(seq "$RUNS"); do
  run sha512-openssl openssl dgst -sha512 "$FILE"
  run sha512-calc_sha512 "$DRIVER" sha512 "$FILE"
done

# The run with the median wall time: "wall user sys peak_kib".
median() { sort -n -k1,1 "$WORK/results/$1" | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }
wall() { median "$1" | cut -d' ' -f1; }

row() {  # row NAME LABEL BASELINE_NAME RATIO_KIND
  local name=$1 label=$2 base=$3 kind=$4
  read -r w u s kib _ < <(median "$name")
  local ratio
  if [[ $kind == speedup ]]; then
    ratio=$(awk -v b="$(wall "$base")" -v w="$w" 'BEGIN { printf "%.2fx faster", b / w }')
  else
    ratio=$(awk -v b="$(wall "$base")" -v w="$w" 'BEGIN { printf "%.3fx time", w / b }')
  fi
  printf "| %-36s | %8.3f | %8.3f | %8.3f | %9.1f | %-14s |\n" "$label" "$w" "$u" "$s" \
    "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$ratio"
}

echo
printf "| %-36s | %8s | %8s | %8s | %9s | %-14s |\n" "case" "wall s" "user s" "sys s" "peak MiB" "vs baseline"
printf "|%s|%s|%s|%s|%s|%s|\n" "$(printf -- '-%.0s' {1..38})" "----------" "----------" "----------" "-----------" "----------------"
for label in unthrottled throttled; do
  row "$label-curl" "$label: curl -o" "$label-curl" speedup
  row "$label-aria2c" "$label: aria2c -x4 -s4" "$label-curl" speedup
  row "$label-download_file" "$label: download_file" "$label-curl" speedup
  row "$label-verify" "$label: download_file + sha512" "$label-curl" speedup
done
row sha512-openssl "sha512: openssl dgst -sha512" sha512-openssl time
row sha512-calc_sha512 "sha512: calc_sha512" sha512-openssl time

echo
verdict() { if awk "BEGIN { exit !($2) }"; then echo "met:    $1"; else echo "MISSED: $1"; fi; }
peak_mib() { median "$1" | awk '{ print $4 / 1024 }'; }
verdict "throttled download_file at least 3.8x faster than curl" \
  "$(wall throttled-curl) / $(wall throttled-download_file) >= 3.8"
verdict "unthrottled download_file no slower than curl" \
  "$(wall unthrottled-download_file) <= $(wall unthrottled-curl)"
verdict "calc_sha512 within 5 % of openssl dgst" \
  "$(wall sha512-calc_sha512) <= 1.05 * $(wall sha512-openssl)"
verdict "download_file peak memory under 24 MiB" \
  "$(peak_mib unthrottled-download_file) < 24 && $(peak_mib throttled-download_file) < 24"
