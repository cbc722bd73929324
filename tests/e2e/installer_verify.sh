#!/usr/bin/env bash
# --verify and --repair against the release an installation kept the signed description of, one
# scenario a run. The release is installed by a silent run first (from its archive, so --verify
# fetches its tree manifest once), then damaged as the table below says.
#   whole             nothing changed: 0, and a second --verify fetches nothing
#   after_update      installed by a differential update: the description holds its manifest
#   flipped_byte, removed_folder, extra_file, changed_mode, retargeted_link
#                     15, naming the damaged path (a removed folder alone, not its contents)
#   tampered_feed     (signed build) the kept feed edited after signing: 4
#   tampered_tree     (signed build) the kept tree manifest edited: 4
#   repair_flipped    --repair fetches the one object of the damaged file; byte-identical after
#   repair_each       --repair mends every kind of damage at once, fetching only the damaged files
#   repair_gone       the installed release's objects are gone: --repair installs the feed's release
# Usage: installer_verify.sh SCENARIO
source "$(dirname "$0")/installer_lib.sh"
scenario=${1:?scenario}
RELEASES=$WORK/releases
sign=()
[[ -z ${SIGNING_KEY:-} ]] || sign=(--signing-key "$SIGNING_KEY")

release() {
    local version=$1
    shift
    "$SAMPLE_PRODUCT" "${sign[@]}" --tree --seed verify --payload-files 8 --version "$version" "$@" "$RELEASES/$version" 8 >/dev/null
    mkdir -p "$RELEASES/$version/unpacked"
    7zz x -y "$RELEASES/$version/files/tonemill-$version.7z" "-o$RELEASES/$version/unpacked" >/dev/null
}
publish() {
    mkdir -p "$WORK/product/files"
    cp -r "$RELEASES/$1/files/." "$WORK/product/files/"
    cp "$RELEASES/$1/latest-mac.yml" "$WORK/product/latest-mac.yml"
}
expect_release() {
    [[ $(tree_listing "$BUNDLE") == "$(tree_listing "$RELEASES/$1/unpacked/$PRODUCT_NAME.app")" ]] \
        || fail "the installed bundle differs from $1's: $(diff <(tree_listing "$BUNDLE") <(tree_listing "$RELEASES/$1/unpacked/$PRODUCT_NAME.app") | head -n 5)"
}
fetched_objects() {
    awk '$2 ~ /\.objects\/[0-9a-f]+\.zst/ && $3 != "-" { sub(/.*\.objects\//, "", $2); sub(/\.zst.*/, "", $2); print $2 }' \
        "$RECORD/requests.log" | LC_ALL=C sort -u
}
hashes_of() {
    local version=$1
    shift
    (cd "$RELEASES/$version/unpacked/$PRODUCT_NAME.app" && sha256sum "$@" | cut -d' ' -f1 | LC_ALL=C sort -u)
}
# finished STATUS OUTCOME: the run ended with STATUS and a result line of that outcome.
finished() {
    wait_installer 180
    ((INSTALLER_STATUS == $1)) || fail "exit status $INSTALLER_STATUS, expected $1; stdout: $(tail -n 5 "$WORK/silent.out"); stderr: $(tail -n 3 "$WORK/silent.err")"
    [[ $(result exitCode) == "$1" && $(result result) == "$2" ]] \
        || fail "the result line is $(tail -n 1 "$WORK/silent.out"), expected $1 $2"
}
# differs_at PATH WHAT: --verify printed that line.
differs_at() { grep -qxF "$1: $2" "$WORK/silent.out" || fail "no '$1: $2' in: $(head -n 5 "$WORK/silent.out")"; }
# The server's log starts again, so a run's requests are its own.
new_requests() { : >"$RECORD/requests.log"; }
# Rewrites a field of the kept description: field NAME PYTHON-EXPRESSION-OVER-THE-DECODED-BYTES.
edit_description() {
    python3 - "$DATA_DIR/installed-release.json" "$1" "$2" <<'PY'
import base64, json, sys
path, field, change = sys.argv[1:]
doc = json.load(open(path))
value = base64.b64decode(doc[field])
doc[field] = base64.b64encode(eval(change, {"value": value})).decode()
json.dump(doc, open(path, "w"))
PY
}

RESOURCES=Contents/Resources
LINK=Contents/Frameworks/Engine.framework/Versions/Current
# damage SCENARIO: what the scenario does to the installed app; prints the path and line expected.
damage() {
    case $1 in
    flipped_byte | repair_flipped | repair_gone)
        printf 'X' | dd of="$BUNDLE/$RESOURCES/samples-5.bin" bs=1 seek=1000 conv=notrunc status=none
        echo "$RESOURCES/samples-5.bin: differs in content" ;;
    removed_folder)
        rm -r "$BUNDLE/$RESOURCES/presets"
        echo "$RESOURCES/presets: missing" ;;
    extra_file)
        echo "left by hand" >"$BUNDLE/$RESOURCES/notes.txt"
        echo "$RESOURCES/notes.txt: is not part of the release" ;;
    changed_mode)
        chmod 700 "$BUNDLE/Contents/MacOS/tonemill"
        echo "Contents/MacOS/tonemill: has mode 700, not 755" ;;
    retargeted_link)
        ln -sfn B "$BUNDLE/$LINK"
        echo "$LINK: links to B, not A" ;;
    esac
}

release 1.2.1
publish 1.2.1
start_server
if [[ $scenario == after_update ]]; then
    release 1.2.0
    mkdir -p "$HOME_DIR/Applications"
    cp -a "$RELEASES/1.2.0/unpacked/$PRODUCT_NAME.app" "$HOME_DIR/Applications/"
fi
run_silent
finished 0 success
expect_release 1.2.1
[[ -f $DATA_DIR/installed-release.json ]] || fail "no description of the installed release was kept"

case $scenario in
whole)
    run_silent --verify
    finished 0 whole
    [[ $(result version) == 1.2.1 ]] || fail "the result names $(result version)"
    new_requests
    run_silent --verify
    finished 0 whole
    [[ ! -s $RECORD/requests.log ]] || fail "a second --verify made requests: $(head -n 3 "$RECORD/requests.log")"
    ;;
after_update)
    new_requests
    run_silent --verify
    finished 0 whole
    [[ ! -s $RECORD/requests.log ]] || fail "--verify fetched what the update kept: $(head -n 3 "$RECORD/requests.log")"
    ;;
flipped_byte | removed_folder | extra_file | changed_mode | retargeted_link)
    expected=$(damage "$scenario")
    run_silent --verify
    finished 15 differs
    differs_at "${expected%%: *}" "${expected#*: }"
    (($(wc -l <"$WORK/silent.out") == 2)) || fail "--verify printed more than the one path: $(head -n 5 "$WORK/silent.out")"
    [[ $(result message) == "the installed app differs from the release 1.2.1 at 1 path" ]] || fail "message: $(result message)"
    ;;
tampered_feed | tampered_tree)
    [[ -n ${SIGNING_KEY:-} ]] || fail "$scenario needs SIGNING_KEY and the signed installer"
    run_silent --verify
    finished 0 whole
    if [[ $scenario == tampered_feed ]]; then
        edit_description feed 'value.replace(b"1.2.1", b"1.2.9", 1)'
    else
        edit_description tree 'value.replace(b"\"mode\":493", b"\"mode\":511", 1)'
    fi
    run_silent --verify
    finished 4 failure
    ;;
repair_flipped)
    damage "$scenario" >/dev/null
    new_requests
    run_silent --repair
    finished 0 repaired
    expect_release 1.2.1
    [[ $(fetched_objects) == "$(hashes_of 1.2.1 "$RESOURCES/samples-5.bin")" ]] \
        || fail "fetched $(fetched_objects | wc -l) objects, expected the damaged file's alone"
    ! grep -q "tonemill-1.2.1.7z" "$RECORD/requests.log" || fail "the archive was downloaded"
    run_silent --verify
    finished 0 whole
    ;;
repair_each)
    for kind in flipped_byte removed_folder extra_file changed_mode retargeted_link; do
        damage "$kind" >/dev/null
    done
    new_requests
    run_silent --repair
    finished 0 repaired
    expect_release 1.2.1
    # The presets are small: they come in ranges of the release's pack, the payload file as its object.
    [[ $(fetched_objects) == "$(hashes_of 1.2.1 "$RESOURCES/samples-5.bin")" ]] \
        || fail "fetched $(fetched_objects | wc -l) objects, not those of the damaged files"
    ! grep -q "tonemill-1.2.1.7z" "$RECORD/requests.log" || fail "the archive was downloaded"
    ;;
repair_gone)
    damage "$scenario" >/dev/null
    release 1.2.2 --changed-payload 1
    rm -r "$WORK/product/files/tonemill-1.2.1.objects"
    publish 1.2.2
    run_silent --repair
    finished 0 updated
    [[ $(result version) == 1.2.2 ]] || fail "the result names $(result version)"
    expect_release 1.2.2
    run_silent --verify
    finished 0 whole
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
