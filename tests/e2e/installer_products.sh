#!/usr/bin/env bash
# The sample products that many whole-installer tests install as they are, made once per ctest run
# into FOLDER (the installer_e2e_products fixture); make_product in installer_lib.sh copies them
# from there, found by the same product_key.
# Usage: installer_products.sh FOLDER; needs SAMPLE_PRODUCT, INSTALLER_FEED and SIGNING_KEY.
set -euo pipefail
folder=${1:?folder}
: "${SAMPLE_PRODUCT:?path of tools/make-sample-product}"
: "${SIGNING_KEY:?private key the signed products are signed with}"

product_key() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }

# make_shared PAYLOAD_MIB [OPTION]...: as make_product would make it.
make_shared() {
    local key
    key=$(product_key "$@")
    "$SAMPLE_PRODUCT" "${@:2}" "$folder/$key.partial" "$1" >/dev/null
    mv "$folder/$key.partial" "$folder/$key"
}

rm -rf "$folder"
mkdir -p "$folder"
make_shared 2
make_shared 2 --signing-key "$SIGNING_KEY"
echo "ok: the shared sample products are in $folder"
