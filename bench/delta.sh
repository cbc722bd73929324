#!/usr/bin/env bash
# Updates of a product made of a few large bundled JavaScript files, on real releases: consecutive
# versions of the npm package typescript (fetched once with `npm pack` into a cache kept outside
# the repository, BENCH_NPM_CACHE, default ~/.cache/installer-bench/npm), each laid out as an app
# bundle, archived with 7-Zip at -mx=7 as makers ship, published with installer-feed make
# --previous (every earlier release), served by nginx on 127.0.0.1, and installed by the silent
# installer over the earlier release:
# - the bytes and requests each update cost, beside the full archive and a first installation;
# - its wall time, beside the first installation's.
# Also a seed with its localisations stripped and bytes flipped, which must never cost more than
# the archive. Writes its rows to $BUILD/bench-results/delta.tsv.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

[[ -n ${BENCH_NO_BUILD:-} ]] || cmake --build "$BUILD" --target test-installer installer-feed >/dev/null
INSTALLER=${BENCH_INSTALLER:-$BUILD/tests/test-installer}
FEED=$BUILD/bin/installer-feed
source "$BUILD/identity.sh"
CACHE=${BENCH_NPM_CACHE:-$HOME/.cache/installer-bench/npm}
VERSIONS=(5.4.4 5.4.5 5.5.2 5.5.3)
bench_begin delta
RUN=$WORK/run
RELEASES=$WORK/releases

mkdir -p "$CACHE"
for version in "${VERSIONS[@]}"; do
    [[ -f $CACHE/typescript-$version.tgz ]] || (cd "$CACHE" && npm pack "typescript@$version" --silent >/dev/null)
done

# The releases are made once and kept with the tool's build: making patches at a high level is slow.
stamp="$(sha256sum "$FEED" | cut -c1-16) ${VERSIONS[*]}"
if [[ $(cat "$RELEASES/.stamp" 2>/dev/null) != "$stamp" ]]; then
    rm -rf "$RELEASES"
    earlier=()
    for version in "${VERSIONS[@]}"; do
        contents="$RELEASES/$version/unpacked/$PRODUCT_NAME.app/Contents"
        mkdir -p "$contents/MacOS" "$contents/Resources/app"
        tar -xzf "$CACHE/typescript-$version.tgz" -C "$contents/Resources/app" --strip-components=1
        printf '#!/bin/sh\nexec node "$(dirname "$0")/../Resources/app/bin/tsc" "$@"\n' >"$contents/MacOS/tonemill"
        chmod 755 "$contents/MacOS/tonemill"
        printf '<?xml version="1.0"?>\n<plist><dict><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' \
            "$version" >"$contents/Info.plist"
        mkdir -p "$RELEASES/$version/files"
        (cd "$RELEASES/$version/unpacked" && 7zz a -bd -mx=7 -snl "$RELEASES/$version/files/tonemill-$version.7z" \
            "$PRODUCT_NAME.app" >/dev/null)
        echo "publishing $version with $((${#earlier[@]} / 2)) earlier releases"
        "$FEED" make --version "$version" --archive "$RELEASES/$version/files/tonemill-$version.7z" \
            "${earlier[@]}" --output "$RELEASES/$version/latest-mac.yml" >/dev/null
        earlier+=(--previous "$RELEASES/$version/files/tonemill-$version.7z")
    done
    echo "$stamp" >"$RELEASES/.stamp"
fi

mkdir -p "$RUN/root"
start_nginx "$RUN/root" "$RUN/nginx" "access_log $RUN/nginx/access.log;"
LOG_NAME="Library/Logs/$APP_ID.installer/$PRODUCT_NAME Installer.log"

# install NEW [INSTALLED_BUNDLE]: one silent installation; sets sent, requests and seconds.
install() {
    local new=$1 installed=${2:-} home=$RUN/home started
    rm -rf "$RUN/root"/* "$home" && mkdir -p "$home/Applications"
    cp -r "$RELEASES/$new/files" "$RUN/root/files"
    cp "$RELEASES/$new/latest-mac.yml" "$RUN/root/latest-mac.yml"
    [[ -z $installed ]] || cp -a "$installed" "$home/Applications/"
    : >"$RUN/nginx/access.log"
    started=$EPOCHREALTIME
    env -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" FEED_URL="$NGINX_ORIGIN/latest-mac.yml" \
        BUG_REPORT_CONFIG_URL="$NGINX_ORIGIN/bugreport/BugReport.php" "$INSTALLER" --silent >"$RUN/out" 2>&1 ||
        { echo "installing $new failed:" >&2; tail -n 20 "$home/$LOG_NAME" >&2; exit 1; }
    seconds=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    diff -r --no-dereference "$home/Applications/$PRODUCT_NAME.app" "$RELEASES/$new/unpacked/$PRODUCT_NAME.app" >/dev/null ||
        { echo "installing $new did not give its bundle" >&2; exit 1; }
    # What the update cost: everything but the feed itself.
    read -r sent requests < <(awk '$7 !~ /latest-mac\.yml/ { bytes += $10; n++ } END { print bytes + 0, n + 0 }' \
        "$RUN/nginx/access.log")
    how=$(grep -q "rebuilt by a differential update" "$home/$LOG_NAME" && echo patches || echo archive)
    rm -rf "$home"
}

printf '%-28s %12s %12s %8s %9s %8s %s\n' update bytes archive share requests seconds way
row() {
    local name=$1 archive
    archive=$(stat -c %s "$RELEASES/$2/files/tonemill-$2.7z")
    printf '%-28s %12d %12d %7.2f%% %9d %8s %s\n' "$name" "$sent" "$archive" \
        "$(awk -v a="$sent" -v b="$archive" 'BEGIN { print 100 * a / b }')" "$requests" "$seconds" "$how"
    result "delta $name" "$(awk -v a="$sent" -v b="$archive" 'BEGIN { printf "%.2f %%", 100 * a / b }')" \
        "$requests requests" "$seconds s"
}
bundle() { echo "$RELEASES/$1/unpacked/$PRODUCT_NAME.app"; }

install 5.4.5
row "first install 5.4.5" 5.4.5
for pair in 5.4.4:5.4.5 5.5.2:5.5.3 5.4.5:5.5.2 5.4.4:5.5.3; do
    install "${pair#*:}" "$(bundle "${pair%:*}")"
    row "${pair%:*} -> ${pair#*:}" "${pair#*:}"
done
# A seed the user changed: localisations stripped, bytes flipped in the largest file.
seed=$RUN/seed/$PRODUCT_NAME.app
rm -rf "$RUN/seed" && mkdir -p "$RUN/seed" && cp -a "$(bundle 5.4.4)" "$RUN/seed/"
find "$seed/Contents/Resources/app/lib" -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +
largest=$(find "$seed" -type f -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
printf 'XXXX' | dd of="$largest" bs=1 seek=1000 conv=notrunc status=none
install 5.4.5 "$seed"
row "5.4.4 stripped -> 5.4.5" 5.4.5
