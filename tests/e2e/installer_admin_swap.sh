#!/usr/bin/env bash
# An unprivileged user updates an app that an administrator installed: the applications folder and
# the old bundle belong to root, so the installer swaps through its authorisation helper, here a
# stand-in that really runs as root. The new bundle must belong to the old one's owner, and nothing
# in it may be writable by the user, the group or others. Needs root to set this up (exit 77: skip).
if [[ $(id -u) != 0 ]]; then
    echo "skipped: needs root to make a user and a setuid helper"
    exit 77
fi
source "$(dirname "$0")/installer_lib.sh"
: "${ROOT_PKEXEC:?path of the pkexec stand-in that runs as root}"
USER_NAME=installer-e2e
id -u "$USER_NAME" >/dev/null 2>&1 \
    || useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$USER_NAME" \
    || fail "cannot make the user $USER_NAME"
# The helper becomes what the real one is to the installer: a program that runs things as root.
chown root:root "$ROOT_PKEXEC" && chmod 4755 "$ROOT_PKEXEC" || fail "cannot make $ROOT_PKEXEC setuid root"

# The user must reach the installer and its helpers wherever the build tree lies: folders above
# them that others may not search get that right for the test's duration, and lose it after.
grant_search() {
    local folder=$1
    while [[ $folder != / ]]; do
        if [[ $(stat -c %A "$folder") != *[xt] ]]; then
            chmod o+x "$folder"
            at_exit chmod o-x "$folder"
        fi
        folder=$(dirname "$folder")
    done
}
grant_search "$(dirname "$INSTALLER")"
grant_search "$(dirname "$ROOT_PKEXEC")"

chmod 755 "$WORK"
chown "$USER_NAME" "$HOME_DIR" "$RECORD"
# An app an administrator installed: root's folder, root's bundle, one file the new version drops.
install_old_version
chown -R root:root "$HOME_DIR/Applications"
chmod 755 "$HOME_DIR/Applications"

make_product 2
start_server
start_desktop
INSTALLER_AS=$USER_NAME
start_installer
wait_installer 180
((INSTALLER_STATUS == 0)) || fail "installer exited with $INSTALLER_STATUS"
check_installed
[[ ! -e $BUNDLE/Contents/Resources.old ]] || fail "the old bundle's file is still there"
[[ -s $RECORD/pkexec ]] || fail "the authorisation helper was not used"
log_has "sudo command : " || fail "the privileged swap was not logged"

# Every entry: root's, as the bundle it replaced was, and writable by nobody else.
wrong=$(find "$BUNDLE" \( ! -user root -o ! -group root \) -printf '%u:%g %p\n' | head -n 5)
[[ -z $wrong ]] || fail "entries that do not belong to root:root: $wrong"
writable=$(find "$BUNDLE" ! -type l -perm /022 -printf '%m %p\n' | head -n 5)
[[ -z $writable ]] || fail "entries writable by group or others: $writable"
runuser -u "$USER_NAME" -- test -w "$BUNDLE/Contents/MacOS/tonemill" && fail "the user can change the new executable"
# Nothing of the swap is left beside the bundle.
[[ $(ls -A "$HOME_DIR/Applications") == "$PRODUCT_NAME.app" ]] || fail "leftovers: $(ls -A "$HOME_DIR/Applications")"
echo "ok: admin swap"
