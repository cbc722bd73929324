# Shared by the whole-installer tests: a private Xvfb and session bus, the local feed server with a
# freshly made sample product, the real installer with HOME in a temporary folder, and checks.
# Sourced by installer_*.sh; needs INSTALLER, FEED_SERVER and SAMPLE_PRODUCT in the environment.
set -euo pipefail

: "${INSTALLER:?path of the online-installer executable}"
: "${FEED_SERVER:?path of the feed-server executable}"
: "${SAMPLE_PRODUCT:?path of tools/make-sample-product}"

INSTALLER=$(realpath "$INSTALLER")
FEED_SERVER=$(realpath "$FEED_SERVER")
SAMPLE_PRODUCT=$(realpath "$SAMPLE_PRODUCT")

PRODUCT_NAME="Vellora Tonemill Converter"
APP_ID="com.vellora.tonemill.converter"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/installer-e2e.XXXXXX")
HOME_DIR=$WORK/home
RECORD=$WORK/record
BUNDLE="$HOME_DIR/Applications/$PRODUCT_NAME.app"
DATA_DIR="$HOME_DIR/.local/share/$PRODUCT_NAME"
LOG_FILE="$HOME_DIR/Library/Logs/$APP_ID.installer/$PRODUCT_NAME Installer.log"
mkdir -p "$HOME_DIR" "$RECORD"

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/session.sh"

children=()
dbus_pid=""
INSTALLER_PID=""
exit_steps=()
# at_exit COMMAND...: run once every child has ended (unmounting what they used, say).
at_exit() { exit_steps+=("$(printf '%q ' "$@")"); }
cleanup() {
    local status=$?
    local pid step
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${children[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [[ -z $dbus_pid ]] || kill "$dbus_pid" 2>/dev/null || true
    for step in "${exit_steps[@]}"; do
        eval "$step" || true
    done
    if ((status == 0)) && [[ -z ${KEEP_E2E:-} ]]; then
        # A web process that outlives its installer for a moment may still add a file.
        rm -rf "$WORK" 2>/dev/null || { sleep 1 && rm -rf "$WORK"; } || echo "test folder not fully removed: $WORK" >&2
    else
        echo "test folder kept: $WORK" >&2
    fi
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [[ -f $LOG_FILE ]]; then
        echo "--- installer log" >&2
        tail -n 40 "$LOG_FILE" >&2
    fi
    exit 1
}

start_desktop() {
    start_private_desktop "$WORK" || fail "no private desktop"
}

# make_product [PAYLOAD_MIB [OPTION]...]: the sample product under $WORK/product; the options are
# make-sample-product's. One that the ctest run made already (the installer_e2e_products fixture,
# in SHARED_PRODUCTS) is copied instead.
make_product() {
    local payload=${1:-2}
    (($# == 0)) || shift
    local shared=${SHARED_PRODUCTS:+$SHARED_PRODUCTS/$(product_key "$payload" "$@")}
    if [[ -n $shared && -f $shared/latest-mac.yml ]]; then
        rm -rf "$WORK/product"
        cp -a "$shared" "$WORK/product"
        return
    fi
    "$SAMPLE_PRODUCT" "$@" "$WORK/product" "$payload" >/dev/null
}

# product_key PAYLOAD_MIB [OPTION]...: the folder name of that product in SHARED_PRODUCTS.
product_key() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }

# An installed older version at $BUNDLE, as a user would have it: an executable, a symbolic link
# and a file the new version does not have.
install_old_version() {
    mkdir -p "$BUNDLE/Contents/MacOS" "$BUNDLE/Contents/Frameworks/Engine.framework/Versions/A"
    printf '#!/bin/sh\necho "Tonemill Converter 1.1.0 $*"\n' >"$BUNDLE/Contents/MacOS/tonemill"
    chmod 755 "$BUNDLE/Contents/MacOS/tonemill"
    echo "engine 1.1.0" >"$BUNDLE/Contents/Frameworks/Engine.framework/Versions/A/Engine"
    ln -s A "$BUNDLE/Contents/Frameworks/Engine.framework/Versions/Current"
    echo "settings of 1.1.0" >"$BUNDLE/Contents/Resources.old"
}

# tree_listing FOLDER: every entry below FOLDER with its kind, mode, link target and checksum, so
# two equal listings mean the tree is byte for byte the same.
tree_listing() {
    (
        cd "$1" || exit 1
        find . -printf '%p %y %m %l\n' | LC_ALL=C sort
        find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2
    )
}

# start_server [--fault RULE]...: sets ORIGIN.
start_server() {
    start_feed_server "$FEED_SERVER" "$WORK/product" "$RECORD" "$WORK/server.out" "$@" || fail "no feed server"
}

# start_default_feed FEED: a copy of FEED at the default feed address of the test network installer,
# served over https on TLS_PORT with the certificate in TLS_DIR; sets DEFAULT_FEED (the copy) and
# DEFAULT_ORIGIN. Its requests are recorded under $WORK/record-default.
start_default_feed() {
    : "${TLS_PORT:?port of the default feed the installer was built with}"
    : "${TLS_DIR:?folder of the certificate the installer trusts}"
    DEFAULT_FEED=$WORK/default/config/mac/music/tonemill/vellora/latest-mac.yml
    mkdir -p "$(dirname "$DEFAULT_FEED")"
    cp "$1" "$DEFAULT_FEED"
    start_feed_server "$FEED_SERVER" "$WORK/default" "$WORK/record-default" "$WORK/default-server.out" \
        --port "$TLS_PORT" --tls-cert "$TLS_DIR/cert.pem" --tls-key "$TLS_DIR/key.pem" \
        || fail "no https feed server on port $TLS_PORT"
    DEFAULT_ORIGIN=$ORIGIN
    [[ $DEFAULT_ORIGIN == "https://127.0.0.1:$TLS_PORT" ]] || fail "the default feed is at $DEFAULT_ORIGIN"
}

set_faults() {
    curl -sf -o /dev/null --data-binary "$1" "$ORIGIN/__control/faults" || fail "fault rules not accepted"
}

# The installer opens the installed app with xdg-open; the test installers are built with the
# stand-ins of tests/fixtures/bin, whose xdg-open only writes down what it was asked to open, in
# $RECORD/xdg-open, so no file manager or browser outlives the test.

# Starts the installer in the background with everything pointed at the local server; TRACE_QUERY,
# when set, is appended to the tracking address, INSTALLER_ENV (an array of NAME=VALUE) is added
# to its environment, and with INSTALLER_AS it runs as that user, on a session bus of its own.
start_installer() {
    (
        cd "$WORK"
        as_user=()
        [[ -z ${INSTALLER_AS:-} ]] || as_user=(runuser -u "$INSTALLER_AS" -- dbus-run-session --)
        exec ${as_user[@]+"${as_user[@]}"} env -u XDG_DATA_HOME -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
            ${INSTALLER_ENV[@]+"${INSTALLER_ENV[@]}"} HOME="$HOME_DIR" STAND_IN_RECORDS="$RECORD" FEED_URL="$ORIGIN/latest-mac.yml" TRACE_URL="$ORIGIN/track${TRACE_QUERY:-}" \
            BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" LC_ALL=C.UTF-8 \
            "$INSTALLER" "$@"
    ) >"$WORK/installer.out" 2>&1 &
    INSTALLER_PID=$!
    children+=("$INSTALLER_PID")
}

# wait_installer SECONDS: sets INSTALLER_STATUS to the exit status, fails when it is still running.
wait_installer() {
    local deadline=$((SECONDS + $1))
    while kill -0 "$INSTALLER_PID" 2>/dev/null; do
        if ((SECONDS >= deadline)); then
            fail "installer still running after $1 s"
        fi
        sleep 0.2
    done
    INSTALLER_STATUS=0
    wait "$INSTALLER_PID" || INSTALLER_STATUS=$?
}

log_has() { [[ -f $LOG_FILE ]] && grep -qF -- "$1" "$LOG_FILE"; }

# The X window of the installer's page: the visible top-level window of our process.
main_window() {
    xdotool search --onlyvisible --pid "$INSTALLER_PID" 2>/dev/null | head -n 1
}

# The states the tracking page received, one per line.
tracked_states() {
    [[ -f $RECORD/tracks.log ]] || return 0
    # In the order the page posted them (the nocache stamp): a load that a newer one replaced can
    # still reach the server after it, over its own connection.
    sed -n 's/.*[?&]state=\([^&]*\)&nocache=\([0-9]*\).*/\2 \1/p' "$RECORD/tracks.log" | sort -n -s -k1,1 | cut -d' ' -f2
}

# in_order SUB ALL: "yes" when the words of SUB appear in ALL in the same order.
in_order() {
    local -a sub all
    read -ra sub <<<"$1"
    read -ra all <<<"$2"
    local i=0 word
    for word in "${all[@]}"; do
        ((i < ${#sub[@]})) && [[ $word == "${sub[i]}" ]] && i=$((i + 1))
    done
    ((i == ${#sub[@]})) && echo yes || echo no
}

# Everything a successful run leaves behind.
check_installed() {
    [[ -d $BUNDLE ]] || fail "no bundle at $BUNDLE"
    local executable="$BUNDLE/Contents/MacOS/tonemill"
    [[ -x $executable ]] || fail "the bundle's executable lost its executable bit"
    [[ $("$executable" check) == "Tonemill Converter check" ]] || fail "the bundle's executable does not run"
    local link="$BUNDLE/Contents/Frameworks/Engine.framework/Versions/Current"
    [[ -L $link && $(readlink "$link") == A ]] || fail "the bundle's symbolic link was not kept"
    [[ $(ls "$BUNDLE/Contents/Resources/presets" | wc -l) == 300 ]] || fail "presets missing from the bundle"
    cmp -s "$BUNDLE/Contents/Resources/samples.bin" <(7zz x -so "$WORK/product/files/tonemill-1.2.0.7z" \
        "$PRODUCT_NAME.app/Contents/Resources/samples.bin") || fail "the payload differs from the archive's"
    local component="$DATA_DIR/$APP_ID/effects"
    [[ $(cat "$component/effect-2.txt" 2>/dev/null) == "effect 2" ]] || fail "component not unpacked into $component"
    ! compgen -G "$DATA_DIR/installer-cache/*.zip" >/dev/null || fail "the component archive was left in the cache"
    local manifest="$DATA_DIR/componments.json"
    [[ -f $manifest ]] || fail "no componments.json"
    local size md5
    size=$(stat -c %s "$WORK/product/files/components/effects.zip")
    md5=$(md5sum "$WORK/product/files/components/effects.zip" | cut -d' ' -f1)
    # A signed feed lists the component's SHA-512 in the same field, and the manifest keeps it.
    if grep -qE '^ *md5: "?[A-Za-z0-9+/]{86}==' "$WORK/product/latest-mac.yml"; then
        md5=$(openssl dgst -sha512 -binary "$WORK/product/files/components/effects.zip" | base64 -w0)
    fi
    local expected='{"effects":{"role":"effects","version":"1.0.0","size":'$size',"md5":"'$md5'","path":"'$component'"}}'
    [[ $(cat "$manifest") == "$expected" ]] || fail "componments.json is $(cat "$manifest"), expected $expected"
}

# screenshot FILE: the installer's window as PNG.
screenshot() {
    local window
    window=$(main_window)
    [[ -n $window ]] || return 1
    import -window "$window" "$1"
}

# The Retry button is the only place in the lower part of the page painted in the theme's primary
# colour (#0072E5, blue theme); click the middle of that area. The pointer is moved away first so
# the button is not in its hover colour.
click_retry() {
    local window shot box
    window=$(main_window)
    [[ -n $window ]] || return 1
    xdotool mousemove 0 0
    sleep 0.3
    shot=$WORK/retry.png
    import -window "$window" "$shot" || return 1
    local height
    height=$(identify -format '%h' "$shot")
    # Geometry of the primary-coloured pixels in the lower third, as WxH+X+Y within that crop.
    box=$(convert "$shot" -crop "x$((height / 3))+0+$((height * 2 / 3))" +repage \
        -fill black +opaque '#0072E5' -fill white -opaque '#0072E5' -trim -format '%wx%h%O' info: 2>/dev/null) || return 1
    [[ $box =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || return 1
    local w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} x=${BASH_REMATCH[3]} y=${BASH_REMATCH[4]}
    ((w >= 60 && h >= 16)) || return 1
    xdotool mousemove --window "$window" $((x + w / 2)) $((height * 2 / 3 + y + h / 2)) click 1
}

# The installer run by a management tool: --silent, with no display at all (neither DISPLAY nor
# WAYLAND_DISPLAY, no Xvfb), judged by its exit status and its last line of output.
# run_silent [ARGUMENT]...: starts the silent installer in the background; SILENT_ENV (an array of
# NAME=VALUE) is added to its environment, and with INSTALLER_AS it runs as that user.
run_silent() {
    (
        cd "$WORK"
        as_user=()
        [[ -z ${INSTALLER_AS:-} ]] || as_user=(runuser -u "$INSTALLER_AS" --)
        exec ${as_user[@]+"${as_user[@]}"} env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CONFIG_DIRS \
            -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u DBUS_SESSION_BUS_ADDRESS \
            ${SILENT_ENV[@]+"${SILENT_ENV[@]}"} HOME="$HOME_DIR" STAND_IN_RECORDS="$RECORD" \
            FEED_URL="$ORIGIN/latest-mac.yml" BUG_REPORT_CONFIG_URL="$ORIGIN/bugreport/BugReport.php" LC_ALL=C.UTF-8 \
            "$INSTALLER" --silent "$@"
    ) >"$WORK/silent.out" 2>"$WORK/silent.err" &
    INSTALLER_PID=$!
    children+=("$INSTALLER_PID")
}

# expect_status STATUS: waits for the run, which must end with STATUS and a result line saying so.
expect_status() {
    wait_installer 180
    ((INSTALLER_STATUS == $1)) || fail "exit status $INSTALLER_STATUS, expected $1; stderr: $(tail -n 5 "$WORK/silent.err"); stdout: $(tail -n 3 "$WORK/silent.out")"
    [[ $(result exitCode) == "$1" ]] || fail "the result line says $(result exitCode), the status is $1"
    local expected=failure
    (($1 != 0)) || expected=success
    [[ $(result result) == "$expected" ]] || fail "the result line says $(result result)"
}

# result KEY: KEY of the JSON object on the last line of standard output.
result() {
    tail -n 1 "$WORK/silent.out" | python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1" \
        || fail "the last line of standard output is no result object: $(tail -n 1 "$WORK/silent.out")"
}

# start_tinyproxy: a proxy on a free port of 127.0.0.1, logging each connection to
# $WORK/proxy/log; sets `port`.
start_tinyproxy() {
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$WORK/proxy"
    printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nLogFile "%s"\n' "$port" "$WORK/proxy/log" \
        >"$WORK/proxy/tinyproxy.conf"
    tinyproxy -d -c "$WORK/proxy/tinyproxy.conf" >/dev/null 2>&1 &
    children+=("$!")
    wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || fail "tinyproxy did not start"
}

# start_squid PASSWORD: squid on a free port of 127.0.0.1 that lets through only the user
# "tonemill" with PASSWORD, by Basic against a password file, announcing the realm
# "Tonemill test proxy"; sets SQUID_PORT, and SQUID_DIR, which holds its access.log.
start_squid() {
    SQUID_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    SQUID_DIR=$WORK/squid
    mkdir -p "$SQUID_DIR"
    printf 'tonemill:%s\n' "$(openssl passwd -apr1 "$1")" >"$SQUID_DIR/passwords"
    # shutdown_lifetime 0: stopped at the end of the test, squid quits at once rather than after the
    # default 30 s it gives its clients.
    cat >"$SQUID_DIR/squid.conf" <<CONF
http_port 127.0.0.1:$SQUID_PORT
pid_filename $SQUID_DIR/squid.pid
cache_log $SQUID_DIR/cache.log
access_log stdio:$SQUID_DIR/access.log
cache deny all
cache_mem 8 MB
coredump_dir $SQUID_DIR
shutdown_lifetime 0 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth $SQUID_DIR/passwords
auth_param basic realm Tonemill test proxy
acl signed_in proxy_auth REQUIRED
http_access allow signed_in
http_access deny all
CONF
    # Squid works as its own user, who must reach its files through the test's folder.
    chmod -R a+rwX "$SQUID_DIR"
    chmod o+x "$WORK"
    squid -N -f "$SQUID_DIR/squid.conf" >"$SQUID_DIR/squid.out" 2>&1 &
    children+=("$!")
    wait_for 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$SQUID_PORT" \
        || fail "squid did not start: $(cat "$SQUID_DIR/squid.out" "$SQUID_DIR/cache.log" 2>/dev/null | tail -n 5)"
}
