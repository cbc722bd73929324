#!/usr/bin/env bash
# Every benchmark in turn, then all their rows as one table, with the machine's load beside it
# because both cores are shared with whatever else runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export BUILD BENCH_SIZE_MIB=$SIZE_MIB BENCH_RUNS=$RUNS BENCH_MERGED=1

rm -rf "$RESULTS"
for script in download installer first_install verify; do
    printf '\033[1m==> bench/%s.sh\033[0m\n' "$script"
    bash "$ROOT/bench/$script.sh"
done
echo
print_table "$RESULTS/download.tsv" "$RESULTS/installer.tsv" "$RESULTS/first_install.tsv" "$RESULTS/verify.tsv"
echo
echo "$(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
