#!/usr/bin/env bash
# The installer built with the tests' signing key, against one release per scenario:
#   signed            every file signed with that key: installed;
#   resigned_archive  the archive replaced together with its feed digest and size, the signature
#                     kept: refused after the default feed cannot help, nothing installed;
#   unsigned          a feed without signatures: refused, nothing installed;
#   healed            an unsigned primary feed, while the default feed (the local https server)
#                     lists the same files signed: installed through the default feed's entries.
# Needs SIGNING_KEY (the tests' private key), TLS_PORT and TLS_DIR (the default feed's port and
# certificate the installer was built for).
source "$(dirname "$0")/installer_lib.sh"
: "${SIGNING_KEY:?the private key whose public half the installer was built with}"
: "${TLS_PORT:?port of the default feed the installer was built with}"
: "${TLS_DIR:?folder of the certificate the installer trusts}"
scenario=${1:?scenario}

# A failed installation leaves the page's Retry up; nothing of the product may be on disk.
expect_refused() {
    wait_for 120 log_has "failed to install app: " || fail "the installation did not fail"
    kill -0 "$INSTALLER_PID" 2>/dev/null || fail "the installer quit after the failure"
    [[ ! -e $BUNDLE ]] || fail "a bundle was installed at $BUNDLE"
    [[ -z $(ls -A "$HOME_DIR/Applications" 2>/dev/null) ]] || fail "the applications folder is not empty"
    [[ ! -e $DATA_DIR/componments.json ]] || fail "a manifest was written"
    [[ -z $(ls -A "$DATA_DIR/$APP_ID" 2>/dev/null) ]] || fail "a component was unpacked"
    [[ ! -s $RECORD/xdg-open ]] || fail "something was opened: $(cat "$RECORD/xdg-open")"
}

expect_installed() {
    wait_installer 180
    ((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
    check_installed
}

start_desktop
case $scenario in
signed)
    make_product 2 --signing-key "$SIGNING_KEY"
    start_server
    start_installer
    expect_installed
    ! log_has "signature check failed" || fail "a signed file failed its check"
    ;;
resigned_archive)
    make_product 2 --signing-key "$SIGNING_KEY"
    # Another archive, a real one that 7z would unpack, under the name and in the feed of the first.
    "$SAMPLE_PRODUCT" "$WORK/other" 1 >/dev/null
    archive=$WORK/product/files/tonemill-1.2.0.7z
    cp "$WORK/other/files/tonemill-1.2.0.7z" "$archive"
    sha512=$(openssl dgst -sha512 -binary "$archive" | base64 -w0)
    sed -i -e "s|sha512: .*|sha512: $sha512|" -e "0,/size: .*/s||size: $(stat -c %s "$archive")|" \
        "$WORK/product/latest-mac.yml"
    grep -q "signature: " "$WORK/product/latest-mac.yml" || fail "the feed lost its signatures"
    start_server
    start_installer
    expect_refused
    log_has "installer signature check failed: the signature does not match the file and the key" \
        || fail "no signature failure for the archive"
    ! log_has "installer md5 not match" || fail "the archive's new digest was not taken as given"
    log_has "get md5 from alternate url error" || fail "the default feed was not asked"
    ! log_has "effects signature check failed" || fail "the untouched component failed its check"
    ;;
unsigned)
    make_product 2
    ! grep -q "signature" "$WORK/product/latest-mac.yml" || fail "the unsigned feed has signatures"
    start_server
    start_installer
    expect_refused
    for role in installer effects; do
        [[ $(grep -cF "$role signature check failed: the feed gives no signature" "$LOG_FILE") == 2 ]] \
            || fail "$role was not refused twice for its missing signature"
    done
    ;;
healed)
    make_product 2 --signing-key "$SIGNING_KEY"
    start_default_feed "$WORK/product/latest-mac.yml"
    # The primary feed lists the same files without their signatures.
    sed -i '/signature: /d' "$WORK/product/latest-mac.yml"
    start_server
    start_installer
    expect_installed
    for role in installer effects; do
        log_has "$role signature check failed: the feed gives no signature" || fail "$role passed unsigned"
        log_has "found alternate component $role, md5 " || fail "$role was not looked up in the default feed"
    done
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
