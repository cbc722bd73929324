#!/usr/bin/env bash
# The primary feed lists wrong digests for the archive and the component. Each file then arrives
# twice with the same digest, the installer asks its default feed (the local https server) for the
# entry of that role, and the third download is accepted against the default feed's digest.
# Needs TLS_PORT and TLS_DIR (cert.pem, key.pem): the port and certificate the installer was built for.
source "$(dirname "$0")/installer_lib.sh"

start_desktop
make_product 2

# The default feed is the true one, at the address the installer builds from the page's product.
start_default_feed "$WORK/product/latest-mac.yml"

archive_sha512=$(sed -n 's/^ *sha512: //p' "$DEFAULT_FEED")
component_md5=$(sed -n 's/^ *md5: //p' "$DEFAULT_FEED")
wrong_sha512=$(printf 'not the archive' | openssl dgst -sha512 -binary | base64 -w0)
wrong_md5=0123456789abcdef0123456789abcdef
sed -i -e "s|sha512: .*|sha512: $wrong_sha512|" -e "s|md5: .*|md5: $wrong_md5|" "$WORK/product/latest-mac.yml"

start_server
start_installer
wait_installer 180
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed

for line in \
    "installer md5 not match: $archive_sha512 != $wrong_sha512" \
    "effects md5 not match: $component_md5 != $wrong_md5" \
    "found alternate component installer, md5 $archive_sha512" \
    "found alternate component effects, md5 $component_md5" \
    "installer get md5 from alternate url: $archive_sha512" \
    "effects get md5 from alternate url: $component_md5"; do
    log_has "$line" || fail "not in the log: $line"
done
grep -qF "GET /config/mac/music/tonemill/vellora/latest-mac.yml" "$WORK/record-default/requests.log" \
    || fail "the default feed was never fetched over https"
# Two wrong copies and the accepted one: three transfers of the body from its first byte.
[[ $(grep -c "^GET /files/components/effects.zip?t=1.0.0 bytes=0-" "$RECORD/requests.log") == 3 ]] \
    || fail "the component was not fetched three times: $(grep effects "$RECORD/requests.log")"
echo "ok: healed through the default feed at $DEFAULT_ORIGIN"
