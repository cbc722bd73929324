/*
 * Reads the serial and expiry of a feed and turns UTC times into text and back. Both keys come
 * through one YAML lookup that tells an absent key from an unreadable document; the serial's text
 * then goes to a strict integer parser and the expiry's to parse_utc. The two time parsers check
 * length and separators first, then pick digits from fixed offsets and share one calendar check.
 * Nothing here compares a time with the clock or a serial with an earlier one, and no state is
 * kept between calls.
 */
#include "parser/feed_freshness.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "support/ascii.hpp"

namespace parser {
namespace {

using std::chrono::sys_seconds;

// Exactly `count` digits at `at`, as a number.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t index = at; index < at + count; ++index) {
        // Testing each character keeps out signs and spaces, so "+7" is refused rather than read
        // as 7.
        if (!support::ascii::is_digit(text[index])) {
            return std::nullopt;
        }
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

std::optional<sys_seconds> time_of(int year, int month, int day, int hour, int minute, int second)
{
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Only upper bounds are tested because digits() never yields a negative number. The date check
    // refuses month 13 or 30 February. A second of 60 is let in for leap seconds and carries over:
    // 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

std::optional<std::uint64_t> whole_number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "12a" parses as 12 but leaves one character over. A value beyond 64 bits sets the error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The top-level scalar `key`, if the document is a mapping that has one.
support::Result<std::optional<std::string>> top_level(std::string_view document, std::string_view key)
{
    try {
        const YAML::Node root = YAML::Load(std::string(document));
        if (!root.IsMap()) {
            return support::fail("the feed is not a mapping");
        }
        // The node is const, so looking up a missing key gives an undefined node, which tests
        // false, and adds nothing to the mapping.
        const YAML::Node value = root[std::string(key)];
        if (!value) {
            return std::nullopt;
        }
        // A key written with no value is a YAML null, not a scalar, so it fails here instead of
        // counting as absent.
        if (!value.IsScalar()) {
            return support::fail("the feed's {} is not a single value", key);
        }
        return value.Scalar();
    } catch (const YAML::Exception& failure) {
        return support::fail("the feed cannot be read: {}", failure.what());
    }
}

} // namespace

support::Result<Freshness> read_freshness(std::string_view document)
{
    const auto serial = top_level(document, "serial");
    if (!serial) {
        return std::unexpected(serial.error());
    }
    const auto expires = top_level(document, "expires");
    if (!expires) {
        return std::unexpected(expires.error());
    }
    // Each result holds an optional: the checks above dealt with read errors, this one with absent
    // keys. When both are absent, the message names serial.
    if (!*serial || !*expires) {
        return support::fail("the feed has no {}; make it again with this version of installer-feed",
                             !*serial ? "serial" : "expires");
    }
    Freshness freshness;
    const auto number = whole_number(**serial);
    if (!number) {
        return support::fail("the feed's serial {} is not a whole number", **serial);
    }
    freshness.serial = *number;
    const auto time = parse_utc(**expires);
    if (!time) {
        return support::fail("the feed's expires {} is not a UTC time like 2027-03-18T12:00:00Z", **expires);
    }
    freshness.expires = *time;
    return freshness;
}

std::optional<std::uint64_t> read_serial(std::string_view document)
{
    const auto serial = top_level(document, "serial");
    // An unreadable document and an absent key both end as no serial; `expires` is not looked at.
    if (!serial || !*serial) {
        return std::nullopt;
    }
    return whole_number(**serial);
}

std::string format_utc(sys_seconds time)
{
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", time);
}

std::optional<sys_seconds> parse_utc(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SSZ and nothing else: one form, which every reader compares the same way.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    return time_of(*year, *month, *day, *hour, *minute, *second);
}

std::optional<sys_seconds> parse_http_date(std::string_view text)
{
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"; the obsolete forms are not worth a clock warning.
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first so that the indexing and substr(25) stay within the text. The
    // weekday's three letters are not compared with the date.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
    const auto day = digits(text, 5, 2);
    const auto year = digits(text, 12, 4);
    const auto hour = digits(text, 17, 2);
    const auto minute = digits(text, 20, 2);
    const auto second = digits(text, 23, 2);
    if (month == months.end() || !day || !year || !hour || !minute || !second) {
        return std::nullopt;
    }
    // The table counts from 0 and the calendar from 1: "Nov" is found at index 10 and becomes
    // month 11.
    return time_of(*year, static_cast<int>(month - months.begin()) + 1, *day, *hour, *minute, *second);
}

} // namespace parser
