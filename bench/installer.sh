#!/usr/bin/env bash
# The installer as a whole, beside the tools a user would otherwise reach for:
# - start-up, from exec to the page's first log line ("frontend init"), under Xvfb, beside a bare
#   window with a web view showing one static page (bench/bare_webview.cpp), from exec to its load;
# - the stripped executable's size beside curl's and aria2c's;
# - a whole installation of a BENCH_SIZE_MIB product from the local feed server: wall time and
#   CPU time of the whole process tree and proportional set size (per process and in total) against
#   aria2c -x4 -s4 followed by 7zz x on the same archive and server; and the median run split into
#   its phases by the arrival times of its log lines;
# - the same installation signed, by the installer built with the tests' signing key, against the
#   unsigned one: checking signatures must cost no time beyond the noise;
# - the same installation with --silent, beside the windowed one: time and memory;
# - the time from the last byte on disk to the start of unpacking, which piece hashes make short;
# - one spoilt byte in the archive, once: the bytes fetched again, beside one piece;
# - a differential update that changes 1 % of the bundle: bytes and time beside a full installation
#   of the same release, and the bytes of an update to the release already installed;
# - a mirror taking over from an origin that stalls in every range: the time it adds.
# Writes its rows to $BUILD/bench-results/installer.tsv; run alone, it prints them as a table too.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cmake --build "$BUILD" --target online-installer test-installer test-signed-installer installer-feed feed-server bench_measure \
    bench_bare_webview digest-file >/dev/null
# The installer as shipped but for its helper programs: after installing it opens the bundle with
# xdg-open, which here starts a browser that outlives it, and the peers open nothing; the test
# build's stand-in opens nothing either.
INSTALLER=$BUILD/tests/test-installer
SIGNED_INSTALLER=$BUILD/tests/test-signed-installer
BARE_WEBVIEW=$BUILD/bin/bench_bare_webview
export INSTALLER_FEED=$BUILD/bin/installer-feed
FEED_SERVER=$BUILD/bin/feed-server
# PRODUCT_NAME and APP_ID, as the build was configured (cmake/identity.cmake).
source "$BUILD/identity.sh"
LOG_NAME="Library/Logs/$APP_ID.installer/$PRODUCT_NAME Installer.log"
bench_begin installer
RUN=$WORK/run

start_private_desktop "$RUN"

# ---- the product: SIZE_MIB of incompressible payload in the 7z archive
if [[ ! -f $WORK/product/latest-mac.yml || $(cat "$WORK/product/.payload" 2>/dev/null) != "$SIZE_MIB" ]]; then
    echo "making a ${SIZE_MIB} MiB sample product"
    "$ROOT/tools/make-sample-product" "$WORK/product" "$SIZE_MIB" >/dev/null
    echo "$SIZE_MIB" >"$WORK/product/.payload"
fi
ARCHIVE=$WORK/product/files/tonemill-1.2.0.7z
# Made again each time, so the feed has whatever installer-feed lists now (piece hashes).
"$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive "$ARCHIVE" \
    --component effects 1.0.0 "$WORK/product/files/components/effects.zip" /files/components/effects.zip \
    --output "$WORK/product/latest-mac.yml" >/dev/null
# The same files under a second feed, signed with the key the signed installer was built with.
"$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive "$ARCHIVE" \
    --component effects 1.0.0 "$WORK/product/files/components/effects.zip" /files/components/effects.zip \
    --key "$BUILD/tests/sign/test-only-signing-key.pem" --output "$WORK/product/latest-signed.yml" >/dev/null
ARCHIVE_MIB=$(awk -v s="$(stat -c %s "$ARCHIVE")" 'BEGIN { printf "%.0f", s / 1048576 }')

start_feed_server "$FEED_SERVER" "$WORK/product" "$RUN/record" "$RUN/server.out"

# ---- start-up to the page's first log line, beside the bare web view's loaded page; the feed
# address is a closed port, so no install. Both are polled the same way.
# start_up OUTPUT LINE COMMAND...: seconds from exec until LINE shows in OUTPUT.
start_up() {
    local output=$1 line=$2 start end pid
    shift 2
    home=$RUN/start-home
    rm -rf "$home" && mkdir -p "$home"
    start=$EPOCHREALTIME
    env -u XDG_DATA_HOME HOME="$home" FEED_URL="http://127.0.0.1:9/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="http://127.0.0.1:9/BugReport.php" "$@" >"$RUN/start.out" 2>&1 &
    pid=$!
    wait_for 60 grep -q "$line" "$output" || { echo "no \"$line\" from $1" >&2; cat "$RUN/start.out" >&2; exit 1; }
    end=$EPOCHREALTIME
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
echo "start-up to the first page log line and to the bare web view's loaded page, $((RUNS + 2)) runs"
startups=()
peer_startups=()
for i in $(seq 0 $((RUNS + 2))); do
    ours=$(start_up "$RUN/start-home/$LOG_NAME" "frontend init" "$INSTALLER")
    peer=$(start_up "$RUN/start.out" "loaded" "$BARE_WEBVIEW")
    ((i == 0)) || { startups+=("$ours"); peer_startups+=("$peer"); }  # i == 0 warms the caches
done
# The toolkit's own share of memory: the bare web view's processes, measured as the installer's are,
# showing its page for as long as the installer's start-up and installation take.
echo "memory of the bare web view, $RUNS runs"
for _ in $(seq "$RUNS"); do
    measure bare_webview "$BARE_WEBVIEW" --quit-after 3000
done

# ---- a whole installation against aria2c + 7zz
echo "installing the ${ARCHIVE_MIB} MiB product (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    out=$RUN/peer
    rm -rf "$out" && mkdir -p "$out"
    measure aria2c aria2c -q -x4 -s4 -k1M --file-allocation=none -d "$out" -o product.7z \
        "$ORIGIN/files/tonemill-1.2.0.7z"
    measure 7zz 7zz x -y "$out/product.7z" "-o$out/Applications/"
    rm -rf "$out"
    home=$RUN/install-home
    rm -rf "$home" && mkdir -p "$home"
    # --debug for the download parts' end lines, which split download from verification.
    measure install env -u XDG_DATA_HOME HOME="$home" FEED_URL="$ORIGIN/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$INSTALLER" --debug
    [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" ]] ||
        { echo "the installation left no bundle" >&2; exit 1; }
    rm -rf "$home" && mkdir -p "$home"
    measure install_signed env -u XDG_DATA_HOME HOME="$home" FEED_URL="$ORIGIN/latest-signed.yml" \
        BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$SIGNED_INSTALLER" --debug
    [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" ]] ||
        { echo "the signed installation left no bundle" >&2; exit 1; }
    rm -rf "$home" && mkdir -p "$home"
    # The same installation as a management tool runs it: no window, no web processes.
    measure install_silent env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
        FEED_URL="$ORIGIN/latest-mac.yml" BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$INSTALLER" --silent
    [[ -x "$home/Applications/$PRODUCT_NAME.app/Contents/MacOS/tonemill" ]] ||
        { echo "the silent installation left no bundle" >&2; exit 1; }
    rm -rf "$home"
    # What verifying the archive after its last byte would take: one SHA-512 pass, as the installer reads it.
    measure sha512 "$BUILD/bin/digest-file" sha512 "$ARCHIVE"
    # One line per run: its wall time, then the phases' ends, each in seconds from exec.
    awk -v wall="$(tail -n 1 "$WORK/run/times/install" | cut -d' ' -f1)" '
        NR == 1 { t0 = $1 }
        function at(name) { if (!(name in end)) end[name] = $1 - t0 }
        /\] frontend init$/ { at("startup") }
        /\]\[INFO\] install / { at("page") }
        /get config finish/ { at("feed") }
        /\]\[DEBUG\] end download .* part: / { end["download"] = $1 - t0 }
        /\] Download finished$/ { at("verification") }
        /\] installer completed$/ { at("unpack") }
        /\] unpacking into / { at("unpack_start") }
        END {
            printf "%s", wall
            n = split("startup page feed download verification unpack", names, " ")
            for (i = 1; i <= n; i++) printf " %.3f", (names[i] in end) ? end[names[i]] : -1
            printf " %.3f", wall
            printf " %.3f\n", ("unpack_start" in end) ? end["unpack_start"] : -1
        }' "$WORK/run/install.out" >>"$RUN/phases"
done

# ---- one spoilt byte in the archive, once: what it costs beside the piece it lies in
spoilt=$(( $(stat -c %s "$ARCHIVE") / 2 + 12345 ))
curl -sf -o /dev/null --data-binary "/files/tonemill-1.2.0.7z:corrupt=$spoilt*1" "$ORIGIN/__control/faults"
asked_before=$(wc -l <"$RUN/record/requests.log")
home=$RUN/spoilt-home
rm -rf "$home" && mkdir -p "$home"
env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" FEED_URL="$ORIGIN/latest-mac.yml" \
    BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" "$INSTALLER" --silent >/dev/null 2>&1 ||
    { echo "the installation with a spoilt piece failed" >&2; exit 1; }
rm -rf "$home"
curl -sf -o /dev/null --data-binary "" "$ORIGIN/__control/faults"
# Bytes of the archive asked for beyond its size: what was fetched again.
fetched_again=$(tail -n +"$((asked_before + 1))" "$RUN/record/requests.log" | awk -v size="$(stat -c %s "$ARCHIVE")" '
    $2 ~ /^\/files\/tonemill-1.2.0.7z/ && $3 ~ /^bytes=/ {
        split(substr($3, 7), r, "-"); total += r[2] - r[1] + 1
    }
    END { print total - size }')
piece_bytes=$(awk '/^ *pieceSize:/ { print $2; exit }' "$WORK/product/latest-mac.yml")

MAIN_ORIGIN=$ORIGIN

# ---- the origin stalls 64 MiB into every range of the archive; the feed lists a mirror
start_feed_server "$FEED_SERVER" "$WORK/product" "$RUN/mirror-record" "$RUN/mirror-server.out"
MIRROR_ORIGIN=$ORIGIN
ORIGIN=$MAIN_ORIGIN
"$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive "$ARCHIVE" \
    --component effects 1.0.0 "$WORK/product/files/components/effects.zip" /files/components/effects.zip \
    --mirror "$MIRROR_ORIGIN/" --output "$WORK/product/latest-mirrored.yml" >/dev/null
curl -sf -o /dev/null --data-binary "/files/tonemill-1.2.0.7z:stall=64m" "$ORIGIN/__control/faults"
echo "installing with the origin stalling and a mirror taking over (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    home=$RUN/mirror-home
    rm -rf "$home" && mkdir -p "$home"
    measure install_mirror env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
        FEED_URL="$ORIGIN/latest-mirrored.yml" BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" \
        "$INSTALLER" --silent
    grep -q "takes over" "$home/$LOG_NAME" || { echo "the mirror did not take over" >&2; exit 1; }
    rm -rf "$home"
done
curl -sf -o /dev/null --data-binary "" "$ORIGIN/__control/faults"

# ---- a differential update that changes 1 % of the bundle, beside a full installation of the
# same release; and an update to the release already installed
TREE=$WORK/tree
if [[ $(cat "$TREE/.payload" 2>/dev/null) != "$SIZE_MIB" ]]; then
    echo "making two ${SIZE_MIB} MiB releases that share 99 % of their payload"
    rm -rf "$TREE"
    for version in 1.2.0 1.2.1; do
        changed=0
        [[ $version == 1.2.0 ]] || changed=1
        "$ROOT/tools/make-sample-product" --tree --seed bench --payload-files 100 --changed-payload "$changed" \
            --version "$version" "$TREE/$version" "$SIZE_MIB" >/dev/null
        mkdir -p "$TREE/$version/unpacked"
        7zz x -y "$TREE/$version/files/tonemill-$version.7z" "-o$TREE/$version/unpacked" >/dev/null
    done
    mkdir -p "$TREE/root/files"
    cp -r "$TREE/1.2.1/files/." "$TREE/root/files/"
    cp "$TREE/1.2.1/latest-mac.yml" "$TREE/root/latest-mac.yml"
    echo "$SIZE_MIB" >"$TREE/.payload"
fi
start_feed_server "$FEED_SERVER" "$TREE/root" "$RUN/tree-record" "$RUN/tree-server.out"
TREE_ORIGIN=$ORIGIN
ORIGIN=$MAIN_ORIGIN
# The bytes the files of release B hold that release A does not: what an update must fetch.
changed_bytes() {
    local a=$TREE/$1/unpacked/$PRODUCT_NAME.app b=$TREE/$2/unpacked/$PRODUCT_NAME.app
    (cd "$b" && find . -type f -exec sha256sum {} +) | awk -v old="$(cd "$a" && find . -type f -exec sha256sum {} + | cut -d' ' -f1 | tr '\n' ' ')" '
        BEGIN { n = split(old, h, " "); for (i = 1; i <= n; i++) seen[h[i]] = 1 }
        !($1 in seen) { print substr($0, 67) }' | (cd "$b" && xargs -d '\n' stat -c %s) | awk '{ t += $1 } END { print t + 0 }'
}
# asked_since LINE: the bytes of the ranged requests recorded after that line of the tree server's log.
asked_since() {
    tail -n +"$(($1 + 1))" "$RUN/tree-record/requests.log" | awk '$3 ~ /^bytes=/ {
        split(substr($3, 7), r, "-"); total += r[2] - r[1] + 1 } END { print total + 0 }'
}
tree_run() {  # tree_run NAME INSTALLED_VERSION|-: one silent installation of 1.2.1 over that version
    local name=$1 installed=$2 home=$RUN/tree-home
    rm -rf "$home" && mkdir -p "$home/Applications"
    [[ $installed == - ]] || cp -a "$TREE/$installed/unpacked/$PRODUCT_NAME.app" "$home/Applications/"
    measure "$name" env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
        FEED_URL="$TREE_ORIGIN/latest-mac.yml" BUG_REPORT_CONFIG_URL="$TREE_ORIGIN/bugreport/BugReport.php" \
        "$INSTALLER" --silent
    if [[ $installed != - ]] && ! grep -q "rebuilt by a differential update" "$home/$LOG_NAME"; then
        echo "$name: the update was not differential" >&2
        grep -E "differential|ERROR" "$home/$LOG_NAME" >&2
        exit 1
    fi
    rm -rf "$home"
}
echo "a 1 % update by the installed bundle and the changed objects, beside the whole archive (median of $RUNS)"
for _ in $(seq "$RUNS"); do
    before=$(wc -l <"$RUN/tree-record/requests.log" 2>/dev/null || echo 0)
    tree_run tree_update 1.2.0
    update_bytes=$(asked_since "$before")
    tree_run tree_full -
done
before=$(wc -l <"$RUN/tree-record/requests.log")
tree_run tree_same 1.2.1
same_bytes=$(asked_since "$before")
manifest_bytes=$(stat -c %s "$TREE/root/files/tonemill-1.2.1.tree.json")
update_changed=$(changed_bytes 1.2.0 1.2.1)

# ---- executable size
strip -o "$RUN/online-installer.stripped" "$BUILD/bin/online-installer"
size_ours=$(stat -c %s "$RUN/online-installer.stripped")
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

# ---- the rows
result "start-up to \"frontend init\" under Xvfb, median of $((RUNS + 2))" \
    "$(seconds "$(median_of "${startups[@]}")")" "bare web view, page loaded: $(seconds "$(median_of "${peer_startups[@]}")")" \
    "$(ratio "$(median_of "${startups[@]}")" "$(median_of "${peer_startups[@]}")") time"
for peer in curl aria2c; do
    case $peer in
        curl) name="curl + libcurl" size=$size_curl ;;
        aria2c) name="aria2c + libaria2" size=$size_aria2c ;;
    esac
    result "stripped online-installer, page embedded" "$(mib $((size_ours / 1024)))" \
        "$name: $(mib $((size / 1024)))" "$(ratio "$size_ours" "$size") size"
done
peer_wall=$(sum "$(wall aria2c)" "$(wall 7zz)")
peer_cpu=$(sum "$(cpu aria2c)" "$(cpu 7zz)")
peer_pss=$(($(tree_pss aria2c) > $(tree_pss 7zz) ? $(tree_pss aria2c) : $(tree_pss 7zz)))
peer="aria2c -x4 -s4, then 7zz x"
result "install $ARCHIVE_MIB MiB: time from start to exit (includes the 1.5 s quit wait)" \
    "$(seconds "$(wall install)")" "$peer: $(seconds "$peer_wall")" "$(ratio "$(wall install)" "$peer_wall") time"
result "install $ARCHIVE_MIB MiB signed (the feed's signature checked): time" \
    "$(seconds "$(wall install_signed)")" "unsigned, same installer without a key: $(seconds "$(wall install)")" \
    "$(ratio "$(wall install_signed)" "$(wall install)") time"
result "install $ARCHIVE_MIB MiB --silent: time from start to exit" \
    "$(seconds "$(wall install_silent)")" "in the window: $(seconds "$(wall install)")" \
    "$(ratio "$(wall install_silent)" "$(wall install)") time"
result "install $ARCHIVE_MIB MiB --silent: peak proportional set size of the whole process tree" \
    "$(mib "$(tree_pss install_silent)")" "in the window: $(mib "$(tree_pss install)")" \
    "$(ratio "$(tree_pss install_silent)" "$(tree_pss install)") memory"
result "install $ARCHIVE_MIB MiB: CPU time (user + system) of the whole process tree" \
    "$(seconds "$(cpu install)")" "$peer: $(seconds "$peer_cpu")" "$(ratio "$(cpu install)" "$peer_cpu") CPU"
result "install $ARCHIVE_MIB MiB: peak proportional set size of the installer process" "$(mib "$(pss install)")" \
    "$peer: $(mib "$(tree_pss aria2c)") / $(mib "$(tree_pss 7zz)")" "$(ratio "$(pss install)" "$peer_pss") the larger"
result "install $ARCHIVE_MIB MiB: peak proportional set size of the whole process tree" \
    "$(mib "$(tree_pss install)")" "$peer: $(mib "$(tree_pss aria2c)") / $(mib "$(tree_pss 7zz)")" \
    "$(ratio "$(tree_pss install)" "$peer_pss") the larger"
result "install $ARCHIVE_MIB MiB: peak PSS of the installer process, beside the bare web view's own process" \
    "$(mib "$(pss install)")" "bare web view, page shown 3 s: $(mib "$(pss bare_webview)")" \
    "$(ratio "$(pss install)" "$(pss bare_webview)") memory"
result "install $ARCHIVE_MIB MiB: peak PSS of the whole process tree, beside the bare web view's tree" \
    "$(mib "$(tree_pss install)")" "bare web view, page shown 3 s: $(mib "$(tree_pss bare_webview)")" \
    "$(ratio "$(tree_pss install)" "$(tree_pss bare_webview)") memory"
# Each process's own peak; the peaks need not coincide, so they add up to more than the total's.
while read -r pid name kib; do
    result "install $ARCHIVE_MIB MiB: peak proportional set size of $name ($pid)" "$(mib "$kib")" "-" "-"
done < <(processes install)

# The median run's phases: each from the end of the one before; the peers do the same work.
read -r -a ends < <(awk -v w="$(wall install)" '$1 == w' "$RUN/phases" | head -n 1)
phase() {  # phase INDEX: seconds from the end of phase INDEX - 1 (or exec) to the end of INDEX
    awk -v a="${ends[$1 - 1]}" -v b="${ends[$1]}" -v i="$1" 'BEGIN { print (i == 1 ? b : b - a) }'
}
ends[0]=0
result "install phase: start-up, exec to \"frontend init\"" "$(seconds "$(phase 1)")" "-" "-"
result "install phase: the page until it calls install" "$(seconds "$(phase 2)")" "-" "-"
result "install phase: feed, until \"get config finish\"" "$(seconds "$(phase 3)")" "-" "-"
result "install phase: download, until the last part ends" "$(seconds "$(phase 4)")" \
    "aria2c -x4 -s4: $(seconds "$(wall aria2c)")" "$(ratio "$(phase 4)" "$(wall aria2c)") time"
result "install phase: verification, until \"Download finished\"" "$(seconds "$(phase 5)")" \
    "one SHA-512 pass over the archive: $(seconds "$(wall sha512)")" "$(ratio "$(phase 5)" "$(wall sha512)") time"
result "install phase: unpack, until \"installer completed\"" "$(seconds "$(phase 6)")" \
    "7zz x: $(seconds "$(wall 7zz)")" "$(ratio "$(phase 6)" "$(wall 7zz)") time"
result "install phase: quit wait, until exit" "$(seconds "$(phase 7)")" "-" "-"
result "install: from the last byte on disk (the last part's end) to the start of unpacking" \
    "$(awk -v a="${ends[4]}" -v b="${ends[8]}" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')" "-" "-"
result "install $ARCHIVE_MIB MiB with one spoilt byte: bytes of the archive fetched again" \
    "$(mib $((fetched_again / 1024)))" "one piece: $(mib $((piece_bytes / 1024)))" \
    "$(ratio "$fetched_again" "$piece_bytes") pieces"
result "install $ARCHIVE_MIB MiB --silent, the origin stalling 64 MiB into each range, a mirror listed: time" \
    "$(seconds "$(wall install_mirror)")" "no stall: $(seconds "$(wall install_silent)"), one stall period: $(seconds 5)" \
    "$(awk -v a="$(wall install_mirror)" -v b="$(wall install_silent)" 'BEGIN { printf "+%.2f s", a - b }')"
result "update 1 % of the $SIZE_MIB MiB bundle, differential, --silent: bytes downloaded" \
    "$(mib $((update_bytes / 1024)))" "the changed files and the manifest: $(mib $(((update_changed + manifest_bytes) / 1024)))" \
    "$(ratio "$update_bytes" "$((update_changed + manifest_bytes))") bytes"
result "update 1 % of the $SIZE_MIB MiB bundle, differential, --silent: time from start to exit" \
    "$(seconds "$(wall tree_update)")" "full installation of the same release, --silent: $(seconds "$(wall tree_full)")" \
    "$(ratio "$(wall tree_update)" "$(wall tree_full)") time"
result "update to the release already installed, --silent: bytes downloaded" "$(awk -v b="$same_bytes" 'BEGIN { printf "%.1f KiB", b / 1024 }')" \
    "the manifest: $(awk -v b="$manifest_bytes" 'BEGIN { printf "%.1f KiB", b / 1024 }')" "$(ratio "$same_bytes" "$manifest_bytes") bytes"
work=$(awk -v a="${ends[2]}" -v b="${ends[6]}" 'BEGIN { print b - a }')
result "install $ARCHIVE_MIB MiB without start-up, page and quit wait: install call to \"installer completed\"" \
    "$(seconds "$work")" "$peer: $(seconds "$peer_wall")" "$(ratio "$work" "$peer_wall") time"

[[ -n ${BENCH_MERGED:-} ]] || { echo; print_table "$RESULT_FILE"; }
