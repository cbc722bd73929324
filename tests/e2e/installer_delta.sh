#!/usr/bin/env bash
# Updates by patches against the installed content, one scenario a run, all against one local
# server. Each checks the bytes the server sent for the update and the final tree byte for byte.
#   patch_release   1.0.0 installed, 1.0.1 edits the large files in a few places: patches only;
#   two_back        1.0.0 installed, 1.0.2 made with both earlier releases as --previous;
#   user_modified   the installed lib.bin was changed by the user: its object, the rest patched;
#   patch_404       patches and packs answer 404: the files come from their objects;
#   wrong_patch     the large file's patch is spoilt: that file from its object;
#   many_small      200 small files change: a handful of single-range requests for all of them;
#   ignore_range    the same, from a server that ignores Range: the whole pack, taken at its size;
#   not_cheaper     1.0.1 replaces the large files outright: the archive, and the log says why.
# Usage: installer_delta.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}
: "${INSTALLER_FEED:?path of installer-feed}"
RELEASES=$WORK/releases

# bytes COUNT SEED: the same incompressible bytes for the same seed.
bytes() {
    { openssl enc -aes-256-ctr -pass "pass:$2" -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } | head -c "$1"
}
# edit FILE SEED COUNT: COUNT small edits spread over FILE.
edit() {
    local size i
    size=$(stat -c %s "$1")
    for ((i = 1; i <= $3; i++)); do
        printf '%s-%d' "$2" "$i" | dd of="$1" bs=1 seek=$((size / ($3 + 1) * i)) conv=notrunc status=none
    done
}
# bundle_of VERSION: the release's bundle folder.
bundle_of() { echo "$RELEASES/$1/unpacked/$PRODUCT_NAME.app"; }
# base VERSION: the first release: a large bundled file, a library, an executable, 300 presets.
base() {
    local contents
    contents="$(bundle_of "$1")/Contents"
    mkdir -p "$contents/MacOS" "$contents/Resources/presets"
    bytes $((4 * 1024 * 1024)) big >"$contents/Resources/app.bin"
    bytes $((1024 * 1024)) lib >"$contents/Resources/lib.bin"
    for i in $(seq -w 1 300); do
        printf 'preset %s\ngain=%d\n' "$i" "$((10#$i % 24))" >"$contents/Resources/presets/preset-$i.txt"
    done
    ln -s Resources/presets "$contents/Presets"
    version "$1"
}
# derive VERSION FROM: a copy of FROM's bundle under the new version.
derive() {
    mkdir -p "$RELEASES/$1/unpacked"
    cp -a "$(bundle_of "$2")" "$RELEASES/$1/unpacked/"
    version "$1"
}
version() {
    local contents
    contents="$(bundle_of "$1")/Contents"
    printf '#!/bin/sh\n# Tonemill Converter %s\necho "Tonemill Converter $*"\n' "$1" >"$contents/MacOS/tonemill"
    chmod 755 "$contents/MacOS/tonemill"
    printf '<?xml version="1.0"?>\n<plist><dict><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' \
        "$1" >"$contents/Info.plist"
}
# publish VERSION [EARLIER]...: its archive and feed, made with the earlier releases' archives.
publish() {
    local version=$1 earlier=() previous
    shift
    for previous in "$@"; do
        earlier+=(--previous "$RELEASES/$previous/files/tonemill-$previous.7z")
    done
    mkdir -p "$RELEASES/$version/files"
    (cd "$RELEASES/$version/unpacked" && 7zz a -bd -mx=7 -snl "$RELEASES/$version/files/tonemill-$version.7z" \
        "$PRODUCT_NAME.app" >/dev/null)
    "$INSTALLER_FEED" make --version "$version" --archive "$RELEASES/$version/files/tonemill-$version.7z" \
        "${earlier[@]}" --output "$RELEASES/$version/latest-mac.yml" >/dev/null
}
serve() {
    mkdir -p "$WORK/product/files"
    cp -r "$RELEASES/$1/files/." "$WORK/product/files/"
    cp "$RELEASES/$1/latest-mac.yml" "$WORK/product/latest-mac.yml"
}
installed_release() {
    mkdir -p "$HOME_DIR/Applications"
    cp -a "$(bundle_of "$1")" "$HOME_DIR/Applications/"
}
expect_release() {
    [[ $(tree_listing "$BUNDLE") == "$(tree_listing "$(bundle_of "$1")")" ]] \
        || fail "the installed bundle differs from $1's: $(diff <(tree_listing "$BUNDLE") <(tree_listing "$(bundle_of "$1")") | head -n 5)"
}
# The bytes the server sent for the update's objects, patches and packs (a size request's head
# only), and their requests; no request ever asks for several ranges.
update_bytes() {
    python3 - "$RECORD/requests.log" "$WORK/product" "$scenario" <<'PY'
import os, re, sys
log, root, whole = sys.argv[1], sys.argv[2], sys.argv[3] == "ignore_range"
lines = [line.split(" ", 2) for line in open(log).read().splitlines()]
ranged = {path for _, path, r in lines if r != "-"}
total = requests = 0
for method, path, r in lines:
    if not re.search(r"\.(objects|patches|packs)/", path):
        continue
    if "," in r:
        sys.exit("a multi-range request: " + r)
    size = os.path.getsize(os.path.join(root, path.lstrip("/")))
    if r == "-":
        if path in ranged:
            continue  # the size request of a download that then asked for its range
        total += size
    elif whole and ".packs/" in path:
        total += size  # a server that ignores Range sends the whole pack
    else:
        first, _, last = r[len("bytes="):].partition("-")
        total += min(int(last) if last else size - 1, size - 1) - int(first) + 1
    requests += 1
print(total, requests)
PY
}
archive_size() { stat -c %s "$WORK/product/files/tonemill-$1.7z"; }
archive_asked() { grep -q "tonemill-$1.7z.* bytes=" "$RECORD/requests.log"; }
# expect_patched VERSION MOST_PERCENT: installed from patches and objects, at most that share of
# the archive's bytes sent for it, and never the archive.
expect_patched() {
    expect_release "$1"
    ! archive_asked "$1" || fail "the archive was downloaded too"
    read -r sent requests < <(update_bytes) || fail "multi-range request"
    local archive
    archive=$(archive_size "$1")
    ((sent * 1000 <= archive * $2 * 10)) || fail "sent $sent bytes for an archive of $archive: more than $2 %"
    echo "$scenario: $sent bytes in $requests requests for an archive of $archive bytes"
}
update() {
    installed_release "$1"
    serve "$2"
    start_server "${@:3}"
    run_silent
    expect_status 0
}

base 1.0.0
publish 1.0.0
derive 1.0.1 1.0.0
APP=Contents/Resources/app.bin
LIB=Contents/Resources/lib.bin
case $scenario in
not_cheaper)
    bytes $((4 * 1024 * 1024)) other >"$(bundle_of 1.0.1)/$APP"
    bytes $((1024 * 1024)) other-lib >"$(bundle_of 1.0.1)/$LIB"
    ;;
many_small | ignore_range)
    for i in $(seq -w 1 200); do echo "changed $i" >>"$(bundle_of 1.0.1)/Contents/Resources/presets/preset-$i.txt"; done
    ;;
*)
    edit "$(bundle_of 1.0.1)/$APP" one 40
    edit "$(bundle_of 1.0.1)/$LIB" one 3
    ;;
esac
publish 1.0.1 1.0.0

case $scenario in
patch_release)
    update 1.0.0 1.0.1
    expect_patched 1.0.1 1
    log_has "differential update: 4 of them by patches from installed files" || fail "the log does not count the patches"
    ;;
two_back)
    derive 1.0.2 1.0.1
    edit "$(bundle_of 1.0.2)/$APP" two 20
    publish 1.0.2 1.0.1 1.0.0
    update 1.0.0 1.0.2
    expect_patched 1.0.2 1
    log_has "differential update: 4 of them by patches from installed files" || fail "the log does not count the patches"
    ;;
user_modified)
    installed_release 1.0.0
    edit "$BUNDLE/$LIB" user 1
    serve 1.0.1
    start_server
    run_silent
    expect_status 0
    expect_patched 1.0.1 40
    grep -q "$(sha256sum <"$(bundle_of 1.0.1)/$LIB" | cut -c1-64)" "$RECORD/requests.log" || fail "lib.bin's object was not fetched"
    ;;
patch_404)
    update 1.0.0 1.0.1 --fault "/files/tonemill-1.0.1.patches/:status=404" --fault "/files/tonemill-1.0.1.packs/:status=404"
    expect_release 1.0.1
    ! archive_asked 1.0.1 || fail "the archive was downloaded"
    log_has "; the object is downloaded instead" || fail "the log does not say the object was taken"
    ;;
wrong_patch)
    installed_release 1.0.0
    serve 1.0.1
    # The same bytes spoilt wherever the patch lies: alone and in the pack.
    read -r offset stored < <(python3 -c '
import json, sys
for e in json.load(open(sys.argv[1]))["entries"]:
    if e["path"] == "Contents/Resources/app.bin":
        p = e["patches"][0]; print(p.get("offset", -1), p["stored"])' "$WORK/product/files/tonemill-1.0.1.tree.json")
    ((offset >= 0)) || fail "the large file's patch is not in the pack"
    for patch in "$WORK"/product/files/tonemill-1.0.1.patches/*-"$(sha256sum <"$(bundle_of 1.0.1)/$APP" | cut -c1-64)".zst; do
        printf 'XXXXXXXX' | dd of="$patch" bs=1 seek=$((stored / 2)) conv=notrunc status=none
    done
    printf 'XXXXXXXX' | dd of="$WORK/product/files/tonemill-1.0.1.packs/0.pack" bs=1 seek=$((offset + stored / 2)) \
        conv=notrunc status=none
    start_server
    run_silent
    expect_status 0
    expect_release 1.0.1
    ! archive_asked 1.0.1 || fail "the archive was downloaded"
    log_has "; the object is downloaded instead" || fail "the log does not say the object was taken"
    ;;
ignore_range)
    update 1.0.0 1.0.1 --fault "/files/tonemill-1.0.1.packs/:ignore-range"
    expect_patched 1.0.1 5
    ;;
many_small)
    update 1.0.0 1.0.1
    expect_patched 1.0.1 5
    ((requests <= 8)) || fail "$requests requests for 200 small files"
    ;;
not_cheaper)
    update 1.0.0 1.0.1
    expect_release 1.0.1
    archive_asked 1.0.1 || fail "the archive was not downloaded"
    log_has "not at least 10 % below the archive's $(archive_size 1.0.1)" || fail "the log does not say why the archive was taken"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
