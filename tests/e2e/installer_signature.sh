#!/usr/bin/env bash
# The installer built with the tests' signing key, against one release per scenario. Each refused
# scenario starts with an installed bundle of the feed's own version (so only the signature can
# refuse it) and ends with that bundle exactly as it was:
#   signed           the feed signed whole with that key: installed;
#   older_replayed   a signed 1.2.0 feed served again while 1.3.0 is installed: a success that
#                    replaces nothing and opens the installed app;
#   version_edited   the signed feed with its version line edited: refused;
#   shadow_installer the signed feed plus a component with the role "installer": refused;
#   archive_swapped  the archive replaced together with the feed's digest and size: refused;
#   other_product    a feed validly signed with the same key for another product: refused;
#   unsigned         a feed without a signature: refused;
#   healed           an unsigned primary feed, while the default feed (the local https server)
#                    is the same release signed: installed through the default feed.
# Needs SIGNING_KEY (the tests' private key), TLS_PORT and TLS_DIR (the default feed's port and
# certificate the installer was built for).
source "$(dirname "$0")/installer_lib.sh"
: "${SIGNING_KEY:?the private key whose public half the installer was built with}"
: "${TLS_PORT:?port of the default feed the installer was built with}"
: "${TLS_DIR:?folder of the certificate the installer trusts}"
: "${INSTALLER_FEED:?path of installer-feed}"
scenario=${1:?scenario}
FEED=$WORK/product/latest-mac.yml

# install_version VERSION: a bundle the user has, as a build of VERSION would have left it.
install_version() {
    install_old_version
    printf '<?xml version="1.0"?>\n<plist><dict><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' \
        "$1" >"$BUNDLE/Contents/Info.plist"
    tree_listing "$BUNDLE" >"$WORK/bundle-before"
}

expect_bundle_unchanged() {
    [[ -d $BUNDLE ]] || fail "the installed bundle is gone"
    cmp -s "$WORK/bundle-before" <(tree_listing "$BUNDLE") || fail "the installed bundle was changed"
    [[ $(ls -A "$HOME_DIR/Applications") == "$PRODUCT_NAME.app" ]] || fail "the applications folder holds more"
}

# A failed installation leaves the page's Retry up, and nothing of the release on disk.
expect_refused() {
    wait_for 120 log_has "failed to install app: " || fail "the installation did not fail"
    kill -0 "$INSTALLER_PID" 2>/dev/null || fail "the installer quit after the failure"
    expect_bundle_unchanged
    [[ ! -e $DATA_DIR/componments.json ]] || fail "a manifest was written"
    [[ -z $(ls -A "$DATA_DIR/$APP_ID" 2>/dev/null) ]] || fail "a component was unpacked"
    ! compgen -G "$DATA_DIR/installer-cache/*" >/dev/null || fail "something was downloaded"
    [[ ! -s $RECORD/xdg-open ]] || fail "something was opened: $(cat "$RECORD/xdg-open")"
}

expect_feed_refused() {
    expect_refused
    log_has "the feed from $ORIGIN/latest-mac.yml is refused: $1" || fail "the feed was not refused for: $1"
}

expect_installed() {
    wait_installer 180
    ((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
    check_installed
}

signature_of_feed() { grep -c '^# signature: ' "$FEED"; }

start_desktop
case $scenario in
signed)
    make_product 2 --signing-key "$SIGNING_KEY"
    [[ $(signature_of_feed) == 1 ]] || fail "the feed is not signed"
    start_server
    start_installer
    expect_installed
    ;;
older_replayed)
    make_product 2 --signing-key "$SIGNING_KEY"
    install_version 1.3.0
    start_server
    start_installer
    wait_installer 120
    ((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
    log_has "installed version 1.3.0 is newer than the feed's 1.2.0; nothing replaced" || fail "no rollback refusal"
    expect_bundle_unchanged
    # The app is opened, except by root, which never opens it.
    if [[ $(id -u) == 0 ]]; then
        log_has "the app was not opened: the installer runs as root" || fail "the log does not say why the app was not opened"
    else
        [[ $(cat "$RECORD/xdg-open") == "$BUNDLE" ]] || fail "the installed app was not opened"
    fi
    ! grep -q "tonemill-1.2.0.7z" "$RECORD/requests.log" 2>/dev/null || fail "the old archive was downloaded"
    ;;
version_edited)
    make_product 2 --signing-key "$SIGNING_KEY"
    install_version 1.2.0
    sed -i 's/^version: .*/version: 9.9.9/' "$FEED"
    start_server
    start_installer
    expect_feed_refused "the feed's signature does not match the feed, the product $APP_ID and the key"
    ;;
shadow_installer)
    make_product 2 --signing-key "$SIGNING_KEY"
    install_version 1.2.0
    # A second entry for the archive's role, pointing at another (real) archive, inserted in the list.
    "$SAMPLE_PRODUCT" "$WORK/other" 1 >/dev/null
    cp "$WORK/other/files/tonemill-1.2.0.7z" "$WORK/product/files/older.7z"
    sha512=$(openssl dgst -sha512 -binary "$WORK/product/files/older.7z" | base64 -w0)
    sed -i "/^componments:/a\\  - role: installer\\n    version: 1.0.0\\n    url: files/older.7z\\n    md5: $sha512\\n    size: $(stat -c %s "$WORK/product/files/older.7z")" "$FEED"
    grep -q "role: installer" "$FEED" || fail "the feed was not changed"
    start_server
    start_installer
    expect_feed_refused "the feed's signature does not match"
    ;;
archive_swapped)
    make_product 2 --signing-key "$SIGNING_KEY"
    install_version 1.2.0
    # Another archive, a real one that 7z would unpack, under the name and in the feed of the first.
    "$SAMPLE_PRODUCT" "$WORK/other" 1 >/dev/null
    archive=$WORK/product/files/tonemill-1.2.0.7z
    cp "$WORK/other/files/tonemill-1.2.0.7z" "$archive"
    sha512=$(openssl dgst -sha512 -binary "$archive" | base64 -w0)
    sed -i -e "s|sha512: .*|sha512: $sha512|" -e "0,/size: .*/s||size: $(stat -c %s "$archive")|" "$FEED"
    start_server
    start_installer
    expect_feed_refused "the feed's signature does not match"
    ;;
other_product)
    make_product 2
    install_version 1.2.0
    (cd "$WORK/product" && "$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive files/tonemill-1.2.0.7z \
        --component effects 1.0.0 files/components/effects.zip /files/components/effects.zip \
        --key "$SIGNING_KEY" --app-id com.vellora.other --output latest-mac.yml >/dev/null)
    start_server
    start_installer
    expect_feed_refused "the feed's signature does not match the feed, the product $APP_ID and the key"
    ;;
unsigned)
    make_product 2
    install_version 1.2.0
    [[ $(signature_of_feed) == 0 ]] || fail "the unsigned feed is signed"
    start_server
    start_installer
    expect_feed_refused "the feed is not signed"
    log_has "failed to install app: the feed is not signed by the product's maker" || fail "the page was not told why"
    ;;
healed)
    make_product 2 --signing-key "$SIGNING_KEY"
    start_default_feed "$FEED"
    # The primary feed is the same release without its signature.
    sed -i '/^# signature: /d' "$FEED"
    start_server
    start_installer
    expect_installed
    log_has "the feed from $ORIGIN/latest-mac.yml is refused: the feed is not signed" || fail "the primary was not refused"
    log_has "try to use $DEFAULT_ORIGIN/" || fail "the default feed was not tried"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
