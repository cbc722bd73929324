#!/usr/bin/env bash
# Checking an installed app: --verify of a BENCH_SIZE_MIB bundle (eight payload files beside 300
# small ones and a framework with links, installed by a silent run from nginx on 127.0.0.1) beside
# sha256sum over the same files, both with the files in the page cache; then --repair after one
# flipped byte, and the bytes it fetched beside the damaged file's object.
# Writes its rows to $BUILD/bench-results/verify.tsv; run alone, it prints them as a table too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cmake --build "$BUILD" --target test-installer installer-feed bench_measure >/dev/null
INSTALLER=${BENCH_INSTALLER:-$BUILD/tests/test-installer}
export INSTALLER_FEED=$BUILD/bin/installer-feed
source "$BUILD/identity.sh"
bench_begin verify
RUN=$WORK/run

PRODUCT=$WORK/product
shape="stored $SIZE_MIB in 8"
if [[ ! -f $PRODUCT/latest-mac.yml || $(cat "$PRODUCT/.shape" 2>/dev/null) != "$shape" ]]; then
    echo "making a ${SIZE_MIB} MiB stored sample product in eight payload files"
    "$ROOT/tools/make-sample-product" --stored --framework-links --tree --payload-files 8 "$PRODUCT" "$SIZE_MIB" >/dev/null
    echo "$shape" >"$PRODUCT/.shape"
fi
start_nginx "$PRODUCT" "$RUN/nginx"
load_before=$(load_average)

home=$RUN/home
bundle="$home/Applications/$PRODUCT_NAME.app"
silent() {
    env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" FEED_URL="$NGINX_ORIGIN/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="$NGINX_ORIGIN/bugreport/BugReport.php" "$INSTALLER" --silent "$@"
}
mkdir -p "$home"
silent >/dev/null 2>&1 || { echo "the installation failed" >&2; exit 1; }
# The first --verify after an installation from the archive fetches the tree manifest and keeps it.
silent --verify >/dev/null 2>&1 || { echo "the installed app does not verify" >&2; exit 1; }
BUNDLE_MIB=$(du -sm --apparent-size "$bundle" | cut -f1)
FILES=$(find "$bundle" -type f | wc -l)
find "$bundle" -type f -print0 | sort -z >"$RUN/files"

echo "verifying the ${BUNDLE_MIB} MiB bundle of $FILES files beside sha256sum (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    # Both read from the page cache: each run after a read of every file.
    xargs -0 cat <"$RUN/files" >/dev/null
    measure sha256sum sh -c 'xargs -0 sha256sum <"$1" >/dev/null' sh "$RUN/files"
    xargs -0 cat <"$RUN/files" >/dev/null
    measure verify env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
        FEED_URL="$NGINX_ORIGIN/latest-mac.yml" "$INSTALLER" --silent --verify
    tail -n 1 "$RUN/verify.out" | grep -q '"result":"whole"' || { echo "--verify did not find the app whole" >&2; exit 1; }
done

# One flipped byte in the middle of a payload file, then --repair.
damaged=$bundle/Contents/Resources/samples-5.bin
printf 'X' | dd of="$damaged" bs=1 seek=1000 conv=notrunc status=none
measure repair env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
    FEED_URL="$NGINX_ORIGIN/latest-mac.yml" "$INSTALLER" --silent --repair
repaired_bytes=$(tail -n 1 "$RUN/repair.out" | sed 's/^[0-9.]* //' | python3 -c 'import json, sys; print(json.load(sys.stdin)["bytes"])')
# The release's content of the damaged file, mended: the object the repair needed.
object_bytes=$(python3 - "$PRODUCT/files/tonemill-1.2.0.tree.json" "$(sha256sum "$damaged" | cut -d' ' -f1)" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
print(next(e["stored"] for e in manifest["entries"] if e.get("sha256") == sys.argv[2]))
PY
)
manifest_bytes=$(stat -c %s "$PRODUCT/files/tonemill-1.2.0.tree.json")
load_after=$(load_average)

what="--verify of a $BUNDLE_MIB MiB bundle, $FILES files, cached"
result "$what: time from exec to exit, median of $RUNS" "$(seconds "$(wall verify)")" \
    "sha256sum: $(seconds "$(wall sha256sum)")" "$(ratio "$(wall verify)" "$(wall sha256sum)") time"
result "$what: CPU time (user + system)" "$(seconds "$(cpu verify)")" "sha256sum: $(seconds "$(cpu sha256sum)")" \
    "$(ratio "$(cpu verify)" "$(cpu sha256sum)") CPU"
result "--repair after one flipped byte: bytes of objects fetched" "$repaired_bytes B" \
    "the damaged file's object: $object_bytes B (+ manifest $manifest_bytes B)" \
    "$(ratio "$repaired_bytes" "$object_bytes") bytes"
result "--repair after one flipped byte: time from exec to exit" "$(seconds "$(wall repair)")" "-" "-"
result "$what: load average before and after the runs ($(nproc) cores)" "$load_before" "$load_after" "-"

[[ -n ${BENCH_MERGED:-} ]] || { echo; print_table "$RESULT_FILE"; }
