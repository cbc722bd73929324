# shellcheck shell=bash
# Shared by the bench/*.sh scripts: settings, measured runs, medians, result rows and the table.
# Sourced, not run. Settings: BUILD (default build/), BENCH_SIZE_MIB (default 512), BENCH_RUNS
# (default 3; the run with the median wall time is shown).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
SIZE_MIB=${BENCH_SIZE_MIB:-512}
RUNS=${BENCH_RUNS:-3}
RESULTS=$BUILD/bench-results
MEASURE=$BUILD/bin/bench_measure
source "$ROOT/tools/session.sh"

# bench_begin NAME: a fresh work folder $WORK/run and result file for this script; every process
# appended to `children` (and the session bus) is ended on exit.
bench_begin() {
    WORK=$BUILD/bench-$1
    RESULT_FILE=$RESULTS/$1.tsv
    rm -rf "$WORK/run"
    mkdir -p "$WORK/run/times" "$RESULTS"
    : >"$RESULT_FILE"
    children=()
    dbus_pid=""
    trap bench_end EXIT
}
bench_end() {
    local pid
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
    [[ -z $dbus_pid ]] || kill "$dbus_pid" 2>/dev/null || true
    rm -rf "$WORK/run"
}

# measure NAME COMMAND...: one measured run appended to the runs of NAME; a failed run stops the
# benchmark with the command's output. $WORK/run/NAME.out holds the last run's output, each line
# stamped with the time it arrived (seconds since the epoch), after an "exec" line for the start.
measure() {
    local name=$1 code
    shift
    {
        echo "$EPOCHREALTIME exec"
        "$MEASURE" --limit 900 "$WORK/run/times/$name" "$@" 2>&1 | stamp_lines
    } >"$WORK/run/$name.out"
    code=$(tail -n 1 "$WORK/run/times/$name" | cut -d' ' -f6)
    if [[ $code != 0 ]]; then
        echo "$name failed with exit code $code: $*" >&2
        cat "$WORK/run/$name.out" >&2
        exit 1
    fi
}
# The installer flushes every log line to its standard output, so the arrival time of a line is
# the time it was logged, to the millisecond, where the log file's stamps have whole seconds.
stamp_lines() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# median NAME: the run of NAME with the median wall time,
# "wall user sys peak_kib tree_kib code pss_kib tree_pss_kib" (see bench/measure.cpp).
median() {
    sort -n -k1,1 "$WORK/run/times/$1" | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'
}
# wall NAME, peak NAME, tree NAME, pss NAME, tree_pss NAME: one figure of the median run; cpu NAME
# its user + system seconds over the whole process tree.
wall() { median "$1" | cut -d' ' -f1; }
peak() { median "$1" | cut -d' ' -f4; }
tree() { median "$1" | cut -d' ' -f5; }
pss() { median "$1" | cut -d' ' -f7; }
tree_pss() { median "$1" | cut -d' ' -f8; }
cpu() { median "$1" | awk '{ printf "%.3f", $2 + $3 }'; }
# processes NAME: "pid name peak_pss_kib" for each process of the median run, largest first.
processes() {
    awk -v w="$(wall "$1")" '$1 == w { print $2, $3, $4 }' "$WORK/run/times/$1.procs" | sort -k3,3nr
}
# median_of VALUES...: the median of plain numbers.
median_of() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

seconds() { awk -v s="$1" 'BEGIN { printf "%.2f s", s }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# free_port FROM: the first port from FROM on that nothing listens on.
free_port() {
    local port=$1
    while ! port_is_free "$port"; do port=$((port + 1)); done
    echo "$port"
}

# start_nginx ROOT FOLDER [DIRECTIVE]: our own nginx serving ROOT on a free port of 127.0.0.1 (with
# DIRECTIVE in its server block, such as a rate limit), its configuration, pid file, logs and temp
# folders in FOLDER, never the system service's; sets NGINX_ORIGIN. As root nginx would hand its
# workers to "nobody", who may not read the build folder.
start_nginx() {
    local root=$1 folder=$2 directive=${3:-} port user_line=""
    port=$(free_port 18480)
    [[ $(id -u) == 0 ]] && user_line="user root;"
    mkdir -p "$folder/temp"
    cat >"$folder/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $folder/nginx.pid;
error_log $folder/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  client_body_temp_path $folder/temp/body;
  proxy_temp_path $folder/temp/proxy;
  fastcgi_temp_path $folder/temp/fastcgi;
  uwsgi_temp_path $folder/temp/uwsgi;
  scgi_temp_path $folder/temp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $root; $directive }
}
CONF
    nginx -p "$folder" -c "$folder/nginx.conf" -e "$folder/nginx-error.log" &
    children+=($!)
    NGINX_ORIGIN=http://127.0.0.1:$port
    # Any answer, even a 404, means it listens.
    wait_for 10 curl -s -o /dev/null "$NGINX_ORIGIN/" ||
        { echo "nginx did not start:" >&2; cat "$folder/nginx-error.log" >&2; return 1; }
}

# cpu_by_process NAME: "pid name cpu_s" for each process of the median run that used CPU, most first.
cpu_by_process() {
    awk -v w="$(wall "$1")" '$1 == w && $5 > 0 { print $2, $3, $5 }' "$WORK/run/times/$1.procs" | sort -k3,3gr
}
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# result MEASURE OURS PEER RATIO: one row of the table; cells are free text without tabs.
result() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$RESULT_FILE"; }

# print_table FILE...: the rows of the result files as one markdown table, columns padded.
print_table() {
    cat "$@" | awk -F'\t' '
        BEGIN { n = 1; cell[1, 1] = "measure"; cell[1, 2] = "ours"; cell[1, 3] = "peer"; cell[1, 4] = "ours / peer" }
        NF == 4 { n++; for (i = 1; i <= 4; i++) cell[n, i] = $i }
        END {
            for (i = 1; i <= 4; i++) { w[i] = 3; for (r = 1; r <= n; r++) if (length(cell[r, i]) > w[i]) w[i] = length(cell[r, i]) }
            for (r = 1; r <= n; r++) {
                line = "|"
                for (i = 1; i <= 4; i++) line = line sprintf(" %-" w[i] "s |", cell[r, i])
                print line
                if (r == 1) {
                    line = "|"
                    for (i = 1; i <= 4; i++) { dash = ""; for (k = 0; k < w[i] + 2; k++) dash = dash "-"; line = line dash "|" }
                    print line
                }
            }
        }'
}
