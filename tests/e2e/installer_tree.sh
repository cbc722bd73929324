#!/usr/bin/env bash
# Differential installation, one scenario a run, all against one local server: the installed
# bundle is the seed, only the objects of what it lacks are fetched, and the bundle ends byte for
# byte the release's; anything wrong on that path installs the archive instead.
#   changed_executable  1.2.0 installed, 1.2.1 changes the executable, Info.plist and the engine;
#   renamed             the same, and a preset renamed with its content unchanged: not fetched;
#   deleted             a payload file deleted from the installed copy: fetched with the changes;
#   two_back            1.2.0 installed, 1.2.2 also changes two payload files;
#   damaged             1.2.1 installed with a flipped byte and a missing file, 1.2.1 again: only
#                       those two are fetched;
#   object_404          the objects answer 404: the archive is installed;
#   wrong_object        an object holds another file's content: the archive is installed;
#   first_install       nothing installed: the archive, and no manifest asked for;
#   signed_manifest     (signed build) the manifest edited after signing: refused, the archive.
# Usage: installer_tree.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}
RELEASES=$WORK/releases
sign=()
[[ -z ${SIGNING_KEY:-} ]] || sign=(--signing-key "$SIGNING_KEY")

# release VERSION [OPTION]...: a release sharing its payload with the others.
release() {
    local version=$1
    shift
    "$SAMPLE_PRODUCT" "${sign[@]}" --tree --seed tree --payload-files 8 --version "$version" "$@" "$RELEASES/$version" 8 >/dev/null
    mkdir -p "$RELEASES/$version/unpacked"
    7zz x -y "$RELEASES/$version/files/tonemill-$version.7z" "-o$RELEASES/$version/unpacked" >/dev/null
}
# publish VERSION: its files and its feed on the server.
publish() {
    mkdir -p "$WORK/product/files"
    cp -r "$RELEASES/$1/files/." "$WORK/product/files/"
    cp "$RELEASES/$1/latest-mac.yml" "$WORK/product/latest-mac.yml"
}
installed_release() {
    mkdir -p "$HOME_DIR/Applications"
    cp -a "$RELEASES/$1/unpacked/$PRODUCT_NAME.app" "$HOME_DIR/Applications/"
}
# expect_release VERSION: the installed bundle is that release's, byte for byte.
expect_release() {
    [[ $(tree_listing "$BUNDLE") == "$(tree_listing "$RELEASES/$1/unpacked/$PRODUCT_NAME.app")" ]] \
        || fail "the installed bundle differs from $1's: $(diff <(tree_listing "$BUNDLE") <(tree_listing "$RELEASES/$1/unpacked/$PRODUCT_NAME.app") | head -n 5)"
}
# The objects fetched (a ranged request, not the size request), as the SHA-256 of their content.
fetched_objects() {
    awk '$2 ~ /\.objects\/[0-9a-f]+\.zst/ && $3 != "-" { sub(/.*\.objects\//, "", $2); sub(/\.zst.*/, "", $2); print $2 }' \
        "$RECORD/requests.log" | LC_ALL=C sort -u
}
# hashes_of VERSION PATH...: the SHA-256 of those files of the release, sorted.
hashes_of() {
    local version=$1
    shift
    (cd "$RELEASES/$version/unpacked/$PRODUCT_NAME.app" && sha256sum "$@" | cut -d' ' -f1 | LC_ALL=C sort -u)
}
archive_asked() { grep -q "tonemill-$1.7z.* bytes=" "$RECORD/requests.log"; }
CHANGED=(Contents/MacOS/tonemill Contents/Info.plist Contents/Frameworks/Engine.framework/Versions/A/Engine)

# expect_differential VERSION PATH...: installed by fetching exactly the objects of those files.
expect_differential() {
    local version=$1
    shift
    expect_release "$version"
    [[ $(fetched_objects) == "$(hashes_of "$version" "$@")" ]] \
        || fail "fetched $(fetched_objects | wc -l) objects, expected those of: $*"
    ! archive_asked "$version" || fail "the archive was downloaded too"
    log_has "the bundle was rebuilt by a differential update" || fail "the log does not say the update was differential"
}
# expect_archive VERSION: installed from the archive after the differential path failed.
expect_archive() {
    expect_release "$1"
    archive_asked "$1" || fail "the archive was not downloaded"
    ! log_has "the bundle was rebuilt by a differential update" || fail "the log says differential"
}

release 1.2.0
case $scenario in
changed_executable)
    release 1.2.1
    installed_release 1.2.0
    publish 1.2.1
    start_server
    run_silent
    expect_status 0
    expect_differential 1.2.1 "${CHANGED[@]}"
    ;;
renamed)
    release 1.2.1 --rename-preset
    installed_release 1.2.0
    publish 1.2.1
    start_server
    run_silent
    expect_status 0
    expect_differential 1.2.1 "${CHANGED[@]}"
    [[ -f $BUNDLE/Contents/Resources/presets/preset-first.txt && ! -e $BUNDLE/Contents/Resources/presets/preset-001.txt ]] \
        || fail "the renamed preset is not where the release has it"
    ;;
deleted)
    release 1.2.1
    installed_release 1.2.0
    rm "$BUNDLE/Contents/Resources/samples-3.bin"
    publish 1.2.1
    start_server
    run_silent
    expect_status 0
    expect_differential 1.2.1 "${CHANGED[@]}" Contents/Resources/samples-3.bin
    ;;
two_back)
    release 1.2.2 --changed-payload 2
    installed_release 1.2.0
    publish 1.2.2
    start_server
    run_silent
    expect_status 0
    expect_differential 1.2.2 "${CHANGED[@]}" Contents/Resources/samples-1.bin Contents/Resources/samples-2.bin
    ;;
damaged)
    release 1.2.1
    installed_release 1.2.1
    printf 'X' | dd of="$BUNDLE/Contents/Resources/samples-5.bin" bs=1 seek=1000 conv=notrunc status=none
    rm "$BUNDLE/Contents/Resources/presets/preset-100.txt"
    publish 1.2.1
    start_server
    run_silent
    expect_status 0
    expect_differential 1.2.1 Contents/Resources/samples-5.bin Contents/Resources/presets/preset-100.txt
    ;;
object_404)
    release 1.2.1
    installed_release 1.2.0
    publish 1.2.1
    start_server --fault "/files/tonemill-1.2.1.objects/:status=404"
    run_silent
    expect_status 0
    expect_archive 1.2.1
    log_has "the differential update failed" || fail "the log does not say why the archive was downloaded"
    ;;
wrong_object)
    release 1.2.1
    installed_release 1.2.0
    publish 1.2.1
    executable=$(hashes_of 1.2.1 Contents/MacOS/tonemill)
    plist=$(hashes_of 1.2.1 Contents/Info.plist)
    cp "$WORK/product/files/tonemill-1.2.1.objects/$plist.zst" "$WORK/product/files/tonemill-1.2.1.objects/$executable.zst"
    start_server
    run_silent
    expect_status 0
    expect_archive 1.2.1
    log_has "the differential update failed: $executable.zst" || fail "the log does not name the wrong object"
    ;;
first_install)
    publish 1.2.0
    start_server
    run_silent
    expect_status 0
    expect_archive 1.2.0
    ! grep -q "tree.json" "$RECORD/requests.log" || fail "a first installation asked for the tree manifest"
    ;;
signed_manifest)
    [[ -n ${SIGNING_KEY:-} ]] || fail "signed_manifest needs SIGNING_KEY and the signed installer"
    release 1.2.1
    installed_release 1.2.0
    publish 1.2.1
    # A manifest that lists the old executable's content as the new one's: the feed's digest refuses it.
    sed -i 's/"mode":493/"mode":511/' "$WORK/product/files/tonemill-1.2.1.tree.json"
    start_server
    run_silent
    expect_status 0
    expect_archive 1.2.1
    log_has "the tree manifest does not match the feed's digest" || fail "the edited manifest was not refused"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
