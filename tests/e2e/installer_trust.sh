#!/usr/bin/env bash
# Trust over time, run as a management tool runs the installer built with the tests' signing key:
# --silent, judged by the exit status, the result line, the log and, when refused, an installed
# app left byte for byte as it was. One scenario per run:
#   edited           a field edited in a signed feed: refused (4);
#   replay_no_app    1.3.0's feed seen, then 1.2.0's (a lower serial) once 1.3.0's expired, no
#                    app installed: refused (4); from a fresh state the same feed installs;
#   replay_older_app the same replay over an installed 1.1.0: refused (4), the app kept;
#   expired          a feed past its expires: refused (4), naming the expiry and the clock;
#   stale_edge       a lower serial after a higher one was seen, that one still valid: the
#                    remembered release, 1.3.0, is installed;
#   max_age          an expired feed under the policy's maxFeedAgeDays: installed;
#   other_product    a feed validly signed for another product: refused (4);
#   state_damaged    the trust state damaged, then deleted: logged, the feed judged afresh;
#   alternate_older  1.2.5 installed, 1.3.0's signed feed, the 1.2.0 archive at 1.3.0's URL and
#                    1.2.0's signed feed (a lower serial) as the default feed, read as the stale
#                    edge it is: refused (5);
#   alternate_newer  the same with a default 1.2.0 feed of a higher serial: refused (5);
#   floor            the signed 1.2.0 feed over 1.3.0 (45), 1.3.0-beta2 and v1.3.0: nothing replaced.
# Needs SIGNING_KEY, INSTALLER_FEED, TLS_PORT and TLS_DIR (as installer_signature.sh).
source "$(dirname "$0")/installer_lib.sh"
# The test installers read the managed policy from POLICY_ROOT; the next test must not find ours.
: "${POLICY_ROOT:?folder the test installers read the managed policy from}"
at_exit rm -rf "$POLICY_ROOT/$APP_ID.installer"
: "${SIGNING_KEY:?the private key whose public half the installer was built with}"
: "${INSTALLER_FEED:?path of installer-feed}"
scenario=${1:?scenario}
FEED=$WORK/product/latest-mac.yml
DAY=86400
NOW=$(date +%s)
# A root run keeps a state of its own.
STATE=$DATA_DIR/trust-state.json
[[ $(id -u) != 0 ]] || STATE=$DATA_DIR/trust-state-root.json

# make_releases [same_size]: the product of 1.3.0 at $WORK/product, with 1.2.0's archive beside its
# own; stored, of the same payload. With same_size, 1.2.0's is made again until the two archives
# have the same size (7z's headers vary by a few bytes), so that only their digests tell them apart.
make_releases() {
    make_product 2 --stored --seed trust --signing-key "$SIGNING_KEY" --version 1.3.0
    local size attempt
    size=$(stat -c %s "$WORK/product/files/tonemill-1.3.0.7z")
    for attempt in $(seq 100); do
        "$SAMPLE_PRODUCT" --stored --seed trust --version 1.2.0 "$WORK/older" 2 >/dev/null \
            || fail "cannot make the 1.2.0 product"
        [[ ${1:-} != same_size || $(stat -c %s "$WORK/older/files/tonemill-1.2.0.7z") == "$size" ]] && break
    done
    cp "$WORK/older/files/tonemill-1.2.0.7z" "$WORK/product/files/"
}

# release_feed VERSION FILE SIGNED_AT [OPTION]...: the signed feed of VERSION's archive in the
# product folder, as the maker's tool signs it at SIGNED_AT (seconds), into FILE there.
release_feed() {
    local version=$1 output=$2 at=$3
    shift 3
    (cd "$WORK/product" && SOURCE_DATE_EPOCH=$at "$INSTALLER_FEED" make --no-tree --version "$version" \
        --archive "files/tonemill-$version.7z" \
        --component effects 1.0.0 files/components/effects.zip /files/components/effects.zip \
        --key "$SIGNING_KEY" --output "$output" "$@" >/dev/null) || fail "cannot make the $version feed"
}

# install_version VERSION: a bundle the user has, as a build of VERSION would have left it.
install_version() {
    install_old_version
    printf '<?xml version="1.0"?>\n<plist><dict><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' \
        "$1" >"$BUNDLE/Contents/Info.plist"
}

listing() { [[ -d $BUNDLE ]] && tree_listing "$BUNDLE" || echo "no app"; }

# expect_refused STATUS TEXT: the run ends with STATUS, its message holds TEXT, and the app (or its
# absence) is exactly as it was before the run.
expect_refused() {
    expect_status "$1"
    [[ $(result message) == *"$2"* ]] || fail "the message is $(result message), not about: $2"
    [[ $(listing) == "$BEFORE" ]] || fail "the installed app was changed"
    [[ ! -e $DATA_DIR/componments.json ]] || fail "a manifest was written"
}

# expect_installed VERSION
expect_installed() {
    expect_status 0
    [[ $(result version) == "$1" ]] || fail "the result line says $(result version), not $1"
    grep -qF "<string>$1</string>" "$BUNDLE/Contents/Info.plist" || fail "the installed app is not $1"
}

# check_feed [ARGUMENT]...: a --check run, which reads the feed and installs nothing; it must come
# to a decision (an update available, or nothing installed).
check_feed() {
    run_silent --check "$@"
    wait_installer 120
    ((INSTALLER_STATUS == 10 || INSTALLER_STATUS == 11)) \
        || fail "the check ended with $INSTALLER_STATUS: $(tail -n 1 "$WORK/silent.out")"
}

# run_with_policy POLICY_JSON [ARGUMENT]...: run_silent under that managed policy.
run_with_policy() {
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    printf '%s\n' "$1" >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    shift
    SILENT_ENV=()
    run_silent "$@"
    SILENT_ENV=()
}

# seen_expired_newer: the machine saw 1.3.0's feed (serial of 20 days ago), which has expired since:
# taken then under an internal mirror's policy, by a check that installs nothing.
seen_expired_newer() {
    release_feed 1.3.0 latest-mac.yml $((NOW - 20 * DAY)) --expires-in 10
    mkdir -p "$POLICY_ROOT/$APP_ID.installer"
    echo '{"maxFeedAgeDays": 30}' >"$POLICY_ROOT/$APP_ID.installer/policy.json"
    SILENT_ENV=()
    check_feed
    SILENT_ENV=()
    [[ -f $STATE && $(stat -c %a "$STATE") == 600 ]] || fail "no trust state of mode 0600: $(ls -l "$DATA_DIR")"
    rm -rf "$POLICY_ROOT/$APP_ID.installer"
}

start_desktop
case $scenario in
edited)
    make_product 2 --signing-key "$SIGNING_KEY"
    install_version 1.2.0
    sed -i 's/^version: .*/version: 9.9.9/' "$FEED"
    BEFORE=$(listing)
    start_server
    run_silent
    expect_refused 4 "the feed is not signed by the product's maker: the feed's signature does not match"
    ;;
replay_no_app | replay_older_app)
    make_releases
    start_server
    seen_expired_newer
    [[ $scenario == replay_no_app ]] || install_version 1.1.0
    BEFORE=$(listing)
    release_feed 1.2.0 latest-mac.yml $((NOW - 30 * DAY))
    run_silent
    expect_refused 4 "lower than the $((NOW - 20 * DAY)) seen before"
    log_has "a feed older than one seen is never taken" || fail "the log does not say why"
    # From a fresh state the same feed is judged by its expiry and the version floor alone.
    rm "$STATE"
    run_silent
    expect_installed 1.2.0
    ;;
expired)
    make_releases
    install_version 1.1.0
    BEFORE=$(listing)
    release_feed 1.3.0 latest-mac.yml $((NOW - 100 * DAY))
    expires=$(date -u -d "@$((NOW - 10 * DAY))" +%Y-%m-%dT%H:%M:%SZ)
    start_server
    run_silent
    expect_refused 4 "the feed from 127.0.0.1 expired at $expires, and this machine's clock says it is "
    log_has "is refused: the feed from 127.0.0.1 expired at $expires" || fail "the log does not say why"
    [[ $(result retryable) == True ]] || fail "an expired feed is not retryable"
    ;;
stale_edge)
    make_releases
    release_feed 1.3.0 latest-mac.yml $((NOW - DAY))
    start_server
    check_feed
    release_feed 1.2.0 latest-mac.yml $((NOW - 2 * DAY))
    run_silent
    expect_installed 1.3.0
    log_has "stale feed from 127.0.0.1: serial $((NOW - 2 * DAY)), older than the $((NOW - DAY)) seen before" \
        || fail "no stale edge in the log"
    ;;
max_age)
    make_releases
    release_feed 1.3.0 latest-mac.yml $((NOW - 100 * DAY))
    start_server
    run_with_policy '{"maxFeedAgeDays": 30}'
    expect_installed 1.3.0
    log_has "taken under the policy's maxFeedAgeDays 30" || fail "the policy's allowance is not in the log"
    # Past what the policy allows, the same feed is no feed.
    run_with_policy '{"maxFeedAgeDays": 5}'
    expect_status 4
    ;;
other_product)
    make_product 2
    install_version 1.2.0
    BEFORE=$(listing)
    (cd "$WORK/product" && "$INSTALLER_FEED" make --no-tree --version 1.2.0 --archive files/tonemill-1.2.0.7z \
        --component effects 1.0.0 files/components/effects.zip /files/components/effects.zip \
        --key "$SIGNING_KEY" --app-id com.vellora.other --output latest-mac.yml >/dev/null)
    start_server
    run_silent
    expect_refused 4 "the feed's signature does not match the feed, the product $APP_ID and the key"
    ;;
state_damaged)
    make_releases
    start_server
    for damage in garbage deleted; do
        rm -rf "$DATA_DIR" "$BUNDLE"
        release_feed 1.3.0 latest-mac.yml $((NOW - DAY))
        check_feed
        if [[ $damage == garbage ]]; then
            printf '{"serial": 1, "feed": "nonsense"' >"$STATE"
        else
            rm "$STATE"
        fi
        release_feed 1.2.0 latest-mac.yml $((NOW - 2 * DAY))
        run_silent
        expect_installed 1.2.0
    done
    log_has "the trust state $STATE is damaged (it is not a trust state)" || fail "the damage is not in the log"
    log_has "no trust state at $STATE" || fail "the missing state is not in the log"
    ;;
alternate_older | alternate_newer)
    make_releases same_size
    install_version 1.2.5
    BEFORE=$(listing)
    # Without pieces, so that only the digest judges the file.
    release_feed 1.3.0 latest-mac.yml $((NOW - DAY)) --piece-size 0
    if [[ $scenario == alternate_older ]]; then
        release_feed 1.2.0 default.yml $((NOW - 30 * DAY)) --piece-size 0
    else
        release_feed 1.2.0 default.yml "$NOW" --piece-size 0
    fi
    start_default_feed "$WORK/product/default.yml"
    [[ $(stat -c %s "$WORK/product/files/tonemill-1.2.0.7z") == $(stat -c %s "$WORK/product/files/tonemill-1.3.0.7z") ]] \
        || fail "the two releases' archives differ in size"
    cp "$WORK/product/files/tonemill-1.2.0.7z" "$WORK/product/files/tonemill-1.3.0.7z"
    start_server
    run_silent
    expect_refused 5 ""
    older_sha512=$(openssl dgst -sha512 -binary "$WORK/product/files/tonemill-1.2.0.7z" | base64 -w0)
    ! log_has "installer get md5 from alternate url: $older_sha512" || fail "1.2.0's digest was taken"
    [[ $scenario == alternate_newer ]] || log_has "stale feed from 127.0.0.1" || fail "the default feed was taken"
    if [[ $scenario == alternate_newer ]]; then
        log_has "get md5 from alternate url error" || fail "the default feed's digest was not refused"
        log_has "is release 1.2.0 (serial $NOW), not the one being installed, 1.3.0" \
            || fail "the release of the default feed was not compared"
    fi
    ;;
floor)
    make_product 2 --signing-key "$SIGNING_KEY"
    start_server
    for installed in "1.3.0 (45)" 1.3.0-beta2 v1.3.0; do
        install_version "$installed"
        BEFORE=$(listing)
        run_silent
        expect_status 0
        log_has "installed version $installed is newer than the feed's 1.2.0; nothing replaced" \
            || fail "$installed: no rollback refusal"
        [[ $(listing) == "$BEFORE" ]] || fail "$installed: the installed app was changed"
        rm -rf "$BUNDLE"
    done
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "ok: $scenario"
