/*
 * Gives a signed feed its serial and expiry, and signs an existing feed again with new ones. The
 * time from signing_time goes to choose_freshness, which settles both values, and with_freshness
 * puts them at the head of the document. Signing has to come after that step, because the two
 * lines are part of the signed text. refresh_command runs the whole path over a feed on disk, and
 * checks the old signature with the public half of the same key first. Failures travel as Result
 * errors; only refresh_command and warn_of_expiry print.
 */
#include "tools/fresh_feed.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "parser/signed_feed.hpp"
#include "support/env.hpp"
#include "support/file_write.hpp"
#include "tools/private_key.hpp"

namespace publish {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Far enough for any release; a feed that expires later than this was given a mistaken number.
constexpr int longest_expiry_days = 3650;

// Binary mode keeps the bytes as they are on disk, which the signature check in refresh_command
// depends on. An empty file gives an empty string, not an error.
support::Result<std::string> read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return support::fail("{}: no such file", path.string());
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return support::fail("{}: cannot read it", path.string());
    }
    return text;
}

// The match is at the first column, so an indented `serial:` inside a nested mapping is not taken
// for the top-level key.
bool is_freshness_line(std::string_view line)
{
    return line.starts_with("serial:") || line.starts_with("expires:");
}

} // namespace

support::Result<sys_seconds> signing_time()
{
    if (const auto epoch = support::env::non_empty("SOURCE_DATE_EPOCH")) {
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(epoch->data(), epoch->data() + epoch->size(), seconds);
        // from_chars stops at the first character it cannot use, so the check of `end` refuses
        // `1700000000s`. A negative number would parse, and choose_freshness would then turn it
        // into a huge unsigned serial.
        if (error != std::errc() || end != epoch->data() + epoch->size() || seconds < 0) {
            return support::fail("SOURCE_DATE_EPOCH is {}, not a number of seconds", *epoch);
        }
        return sys_seconds(std::chrono::seconds(seconds));
    }
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

support::Result<parser::Freshness> choose_freshness(const FreshnessChoice& choice, sys_seconds now)
{
    parser::Freshness freshness;
    // With `now` at 1700000000 seconds, no given serial and 90 days, the serial is 1700000000 and
    // the expiry is 1707776000, which is 90 * 86400 = 7776000 seconds later.
    freshness.serial = choice.serial.value_or(static_cast<std::uint64_t>(now.time_since_epoch().count()));
    freshness.expires = now + std::chrono::days(choice.expires_in_days);
    if (choice.previous_feed) {
        const auto previous = read_whole(*choice.previous_feed);
        if (!previous) {
            return std::unexpected(previous.error());
        }
        const auto serial = parser::read_serial(parser::split_signed_feed(*previous).document);
        // A previous feed without a readable serial is an error and not a pass, since there would
        // be nothing to compare the new one with.
        if (!serial) {
            return support::fail("{} has no serial to follow", choice.previous_feed->string());
        }
        // Installers that saw the previous feed take nothing with a serial that is not above it.
        if (freshness.serial <= *serial) {
            return support::fail("the serial {} is not above {}'s {}", freshness.serial, choice.previous_feed->string(),
                                 *serial);
        }
    }
    return freshness;
}

std::string with_freshness(std::string_view document, const parser::Freshness& freshness)
{
    std::string result =
        fmt::format("serial: {}\nexpires: {}\n", freshness.serial, parser::format_utc(freshness.expires));
    std::size_t start = 0;
    // Old freshness lines are dropped wherever they stand, so signing again never leaves a key
    // twice. A last line without a newline stays without one: in `a: 1\nb: 2` (9 bytes) the second
    // search finds nothing, `end` is cut to 9, and `start` becomes 10, which ends the loop.
    while (start < document.size()) {
        const std::size_t end = std::min(document.find('\n', start), document.size());
        const std::string_view line = document.substr(start, end - start);
        if (!is_freshness_line(line)) {
            result.append(line);
            if (end < document.size()) {
                result.push_back('\n');
            }
        }
        start = end + 1;
    }
    return result;
}

support::Result<int> parse_days(std::string_view option, std::string_view text)
{
    int days = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    // Zero is accepted: the feed then expires at its signing time, and warn_of_expiry counts an
    // expiry equal to now as past.
    if (error != std::errc() || end != text.data() + text.size() || days < 0 || days > longest_expiry_days) {
        return support::fail("{} takes a whole number of days from 0 to {}, not {}", option, longest_expiry_days, text);
    }
    return days;
}

support::Result<std::uint64_t> parse_serial(std::string_view text)
{
    std::uint64_t serial = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
    // For an unsigned type from_chars takes no minus sign, so `-5` fails here and does not wrap
    // round; a number too large for 64 bits gives an out-of-range error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return support::fail("--serial takes a whole number, not {}", text);
    }
    return serial;
}

// Returns nothing, so a caller such as verify goes on to its other checks even when the feed has
// expired.
void warn_of_expiry(const fs::path& feed, std::string_view document)
{
    const auto freshness = parser::read_freshness(document);
    if (!freshness) {
        std::fprintf(stderr, "installer-feed: warning: %s: %s; installers refuse it\n", feed.c_str(),
                     freshness.error().message().c_str());
        return;
    }
    // Reads the real clock and not signing_time, so a SOURCE_DATE_EPOCH left set by a build does
    // not change the answer.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    if (freshness->expires <= now) {
        std::fprintf(stderr, "installer-feed: warning: %s expired at %s; installers refuse it: run refresh\n",
                     feed.c_str(), parser::format_utc(freshness->expires).c_str());
    } else if (freshness->expires - now < std::chrono::days(expiry_warning_days)) {
        std::fprintf(stderr, "installer-feed: warning: %s expires at %s, within %d days: run refresh\n", feed.c_str(),
                     parser::format_utc(freshness->expires).c_str(), expiry_warning_days);
    }
}

// Every failure before the final write leaves the old feed as it was, because the new text is
// built in memory first. A failed step gives 1, a finished refresh 0.
int refresh_command(std::span<char* const> words, std::string_view default_app_id, std::string_view usage)
{
    std::optional<fs::path> feed_path;
    std::optional<fs::path> key_path;
    std::string app_id(default_app_id);
    FreshnessChoice choice;
    std::optional<std::string> mistake;
    // The first mistake ends the loop and is the one reported. `++index` in a branch steps over
    // the option's value, which the has_value test has already shown to exist.
    for (std::size_t index = 0; index < words.size() && !mistake; ++index) {
        const std::string_view word = words[index];
        const bool has_value = index + 1 < words.size();
        if ((word == "--key" || word == "--expires-in" || word == "--serial" || word == "--app-id") && !has_value) {
            mistake = fmt::format("{} needs a value", word);
        } else if (word == "--key") {
            key_path = words[++index];
        } else if (word == "--app-id") {
            app_id = words[++index];
        } else if (word == "--expires-in") {
            const auto days = parse_days(word, words[++index]);
            // Both arms are cast to void because the two assignments have different types, which
            // the conditional operator could not join.
            days ? void(choice.expires_in_days = *days) : void(mistake = days.error().message());
        } else if (word == "--serial") {
            const auto serial = parse_serial(words[++index]);
            serial ? void(choice.serial = *serial) : void(mistake = serial.error().message());
        } else if (word.starts_with("--") || feed_path) {
            mistake = fmt::format("unexpected {}", word);
        } else {
            feed_path = word;
        }
    }
    if (!mistake && (!feed_path || !key_path)) {
        mistake = "refresh needs the feed and --key";
    }
    if (mistake) {
        std::fprintf(stderr, "installer-feed: %s\n%.*s", mistake->c_str(), static_cast<int>(usage.size()),
                     usage.data());
        return 2;
    }
    const auto failed = [](const support::Error& error) {
        std::fprintf(stderr, "installer-feed: %s\n", error.message().c_str());
        return 1;
    };
    const auto key = PrivateKey::load(*key_path);
    if (!key) {
        return failed(key.error());
    }
    const auto text = read_whole(*feed_path);
    if (!text) {
        return failed(text.error());
    }
    // Only what this key signed is signed again: a feed edited by hand stays refused.
    const auto signed_feed = parser::split_signed_feed(*text);
    // Derived from the private key, so refresh needs no separate public key and a feed signed with
    // another key fails the check below.
    const auto public_key = key->public_key();
    if (!public_key) {
        return failed(public_key.error());
    }
    if (auto verified = public_key->verify_feed(app_id, signed_feed.document, signed_feed.signature); !verified) {
        return failed(support::Error(fmt::format("{}: {}", feed_path->string(), verified.error())));
    }
    // A feed that carries no serial yet counts as 0, so every serial from 1 up may follow it.
    const auto old_serial = parser::read_serial(signed_feed.document).value_or(0);
    const auto now = signing_time();
    if (!now) {
        return failed(now.error());
    }
    auto freshness = choose_freshness(choice, *now);
    if (!freshness) {
        return failed(freshness.error());
    }
    // A serial the caller named is refused when too low, while one taken from the time is raised.
    // With an old serial of 1700000005 and a signing time of 1700000000, the new serial is
    // 1700000006.
    if (freshness->serial <= old_serial) {
        if (choice.serial) {
            return failed(
                support::Error(fmt::format("the serial {} is not above the feed's {}", freshness->serial, old_serial)));
        }
        // Signed twice within a second, or after a clock that ran ahead: still above the last.
        freshness->serial = old_serial + 1;
    }
    const std::string document = with_freshness(signed_feed.document, *freshness);
    const auto signature = key->sign_feed(app_id, document);
    if (!signature) {
        return failed(signature.error());
    }
    // signed_feed.document is the text without its old signature, so the feed written carries only
    // the new one.
    if (auto written = support::write_file_atomically(*feed_path, parser::append_feed_signature(document, *signature));
        !written) {
        return failed(written.error());
    }
    std::printf("%s\nserial %llu, expires %s\n", feed_path->c_str(), static_cast<unsigned long long>(freshness->serial),
                parser::format_utc(freshness->expires).c_str());
    return 0;
}

} // namespace publish
