/*
 * Checks how a feed's serial and expiry time are read from its text, and how times are written and
 * parsed. A table gives each feed text either the expected pair or the start of the error, and
 * both forms of success go through read_freshness and read_serial, which must agree on the serial.
 * The time helpers are tested against the same instant as the table.
 */
#include "parser/feed_freshness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::sys_seconds;

// Noon UTC, built from calendar parts so that the expected instant does not depend on the parsers
// under test.
const sys_seconds march_18 = std::chrono::sys_days(std::chrono::year(2027) / 3 / 18) + std::chrono::hours(12);

TEST(FeedFreshness, BothKeysAreReadOrTheFeedIsRefusedNamingWhatIsWrong)
{
    struct Case {
        std::string document;
        std::optional<parser::Freshness> freshness;
        std::string error;
    };
    // This holds neither key, so a case can put it before or after them or use it alone; the keys
    // may stand in any order.
    const std::string rest = "version: 1.2.0\nfiles: []\n";
    // The serial may go up to 2^64 - 1 and one more is refused, as is a negative one. The time may
    // be quoted, but it needs the time of day and the letter Z: a bare date and an offset of
    // +01:00 both fail. February 30 has the right form and still fails, because it is no day of
    // the calendar.
    for (const auto& [document, freshness, error] : std::vector<Case>{
             {"serial: 17\nexpires: 2027-03-18T12:00:00Z\n" + rest, parser::Freshness{17, march_18}, ""},
             {rest + "expires: \"2027-03-18T12:00:00Z\"\nserial: 18446744073709551615\n",
              parser::Freshness{18446744073709551615u, march_18}, ""},
             {rest, std::nullopt, "the feed has no serial; make it again with this version of installer-feed"},
             {"serial: 17\n" + rest, std::nullopt, "the feed has no expires; make it again"},
             {"serial: -1\nexpires: 2027-03-18T12:00:00Z\n", std::nullopt,
              "the feed's serial -1 is not a whole number"},
             {"serial: 18446744073709551616\nexpires: 2027-03-18T12:00:00Z\n", std::nullopt,
              "the feed's serial 18446744073709551616 is not a whole number"},
             {"serial: [1]\nexpires: 2027-03-18T12:00:00Z\n", std::nullopt, "the feed's serial is not a single value"},
             {"serial: 1\nexpires: 2027-03-18\n", std::nullopt,
              "the feed's expires 2027-03-18 is not a UTC time like 2027-03-18T12:00:00Z"},
             {"serial: 1\nexpires: 2027-02-30T12:00:00Z\n", std::nullopt, "the feed's expires 2027-02-30T12:00:00Z"},
             {"serial: 1\nexpires: 2027-03-18T12:00:00+01:00\n", std::nullopt, "the feed's expires 2027-03-18T12"},
             {"- a list\n", std::nullopt, "the feed is not a mapping"},
             {"serial: [\n", std::nullopt, "the feed cannot be read"},
         }) {
        const auto read = parser::read_freshness(document);
        if (freshness) {
            ASSERT_TRUE(read) << document << read.error().message();
            EXPECT_EQ(*read, *freshness) << document;
            EXPECT_EQ(parser::read_serial(document), freshness->serial);
        } else {
            ASSERT_FALSE(read) << document;
            // Some cases give just the beginning of the message, enough to name the key at fault,
            // so the comparison is by prefix.
            EXPECT_TRUE(read.error().message().starts_with(error)) << read.error().message();
        }
    }
}

TEST(FeedFreshness, TimesAreWrittenAndReadInOneFormAndDateHeadersInTheirs)
{
    EXPECT_EQ(parser::format_utc(march_18), "2027-03-18T12:00:00Z");
    EXPECT_EQ(parser::parse_utc("2027-03-18T12:00:00Z"), march_18);
    EXPECT_EQ(parser::parse_http_date("Thu, 18 Mar 2027 12:00:00 GMT"), march_18);
    // The Date header is accepted in one layout. The two older HTTP forms, another zone name, an
    // unknown month, an impossible day and an empty text each give nullopt instead of a guessed
    // time.
    for (const char* wrong :
         {"Thu, 18 Mar 2027 12:00:00 UTC", "Thursday, 18-Mar-27 12:00:00 GMT", "Thu Mar 18 12:00:00 2027",
          "Thu, 18 Mzr 2027 12:00:00 GMT", "Thu, 31 Feb 2027 12:00:00 GMT", ""}) {
        EXPECT_EQ(parser::parse_http_date(wrong), std::nullopt) << wrong;
    }
}

} // namespace
