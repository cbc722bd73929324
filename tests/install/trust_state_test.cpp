/*
 * Tests how a signed feed's serial and expiry are weighed against the newest feed remembered on
 * disk. The first test calls the decision with plain values, the second covers the state file
 * itself, and the FreshFeeds fixture joins both with signing and a local server. Time is a fixed
 * value handed in as a clock, so no result depends on the day of the run. In the fixture tests the
 * state file is what carries over from one read to the next, so the order of the reads is part of
 * each scenario.
 */
#include "install/trust_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log_capture.hpp"
#include "common/range_server.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "install/feed_trust.hpp"
#include "parser/signed_feed.hpp"
#include "tools/private_key.hpp"
#include "util/signature.hpp"

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::sys_seconds;

namespace {

const std::string app_id = "com.vellora.tonemill.converter";
const std::string info = "[online_installer][INFO] ";
const std::string error = "[online_installer][ERROR] ";
// All expiries are offsets from this moment, which is why the expected messages can spell out
// their dates: an expiry of minus four days reads 2027-01-11T08:00:00Z.
const sys_seconds now = sys_seconds(std::chrono::seconds(1'800'000'000)); // 2027-01-15T08:00:00Z

// The freshness of a feed of `serial` that expires `left` after now (before it when negative).
parser::Freshness feed_of(std::uint64_t serial, std::chrono::seconds left)
{
    return {serial, now + left};
}

TEST(ChooseFeed, ANewerFeedWinsAnOlderOneNeverDoesAndAnExpiredOneNamesTheClocks)
{
    struct Case {
        std::string name;
        parser::Freshness offered;
        std::optional<parser::Freshness> remembered;
        std::optional<int> max_age_days;
        std::optional<sys_seconds> server_date;
        // When set, the call must succeed with this choice; when empty, it must fail, and `kind`
        // and `message` say how.
        std::optional<installer::FeedChoice> chosen;
        support::FailureKind kind = support::FailureKind::unclassified;
        std::string message; // the whole message, or what it must contain
    };
    const auto offered = installer::FeedChoice::offered;
    const auto remembered = installer::FeedChoice::remembered;
    // The policy stretches the life of both feeds. With serial 4 offered against a remembered 5
    // that expired a day ago, nothing is usable and the result is a rollback failure; with three
    // days allowed, the remembered feed still counts and is chosen. In the same way an offered
    // feed two days past its expiry is taken under a limit of three, and one four days past is
    // refused.
    const std::vector<Case> cases{
        {"fresh, nothing seen", feed_of(5, days(30)), std::nullopt, std::nullopt, std::nullopt, offered},
        {"higher serial", feed_of(6, days(30)), feed_of(5, days(10)), std::nullopt, std::nullopt, offered},
        {"the same serial", feed_of(5, days(30)), feed_of(5, days(30)), std::nullopt, std::nullopt, offered},
        {"stale edge", feed_of(4, days(30)), feed_of(5, days(10)), std::nullopt, std::nullopt, remembered},
        {"lower serial, the remembered one expired", feed_of(4, days(30)), feed_of(5, -days(1)), std::nullopt,
         std::nullopt, std::nullopt, support::FailureKind::rollback,
         "the feed from feed.test has the serial 4, lower than the 5 seen before, whose feed expired at "
         "2027-01-14T08:00:00Z; a feed older than one seen is never taken"},
        {"lower serial under the policy", feed_of(4, days(30)), feed_of(5, -days(1)), 3, std::nullopt, remembered},
        {"expired, nothing seen", feed_of(5, -hours(1)), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         support::FailureKind::feed,
         "the feed from feed.test expired at 2027-01-15T07:00:00Z, and this machine's clock says it is "
         "2027-01-15T08:00:00Z"},
        {"expired, the server's clock days ahead", feed_of(5, -hours(1)), std::nullopt, std::nullopt, now + days(3),
         std::nullopt, support::FailureKind::feed,
         "; the server's clock says 2027-01-18T08:00:00Z, so this machine's clock looks wrong"},
        {"expired, the server's clock an hour ahead", feed_of(5, -hours(1)), std::nullopt, std::nullopt, now + hours(1),
         std::nullopt, support::FailureKind::feed, "this machine's clock says it is 2027-01-15T08:00:00Z"},
        {"expired within maxFeedAgeDays", feed_of(5, -days(2)), std::nullopt, 3, std::nullopt, offered},
        {"expired past maxFeedAgeDays", feed_of(5, -days(4)), std::nullopt, 3, std::nullopt, std::nullopt,
         support::FailureKind::feed, "expired at 2027-01-11T08:00:00Z"},
        {"expired, an older one still valid", feed_of(6, -days(1)), feed_of(5, days(1)), std::nullopt, std::nullopt,
         remembered},
        {"expired, the remembered one too", feed_of(5, -days(1)), feed_of(5, -days(1)), std::nullopt, std::nullopt,
         std::nullopt, support::FailureKind::feed, "expired at"},
    };
    for (const auto& test : cases) {
        // A capture for each case, so the count of stale lines below starts from zero.
        const test_log::LogCapture log;
        const auto chosen = installer::choose_feed({"feed.test", test.offered, test.server_date}, test.remembered,
                                                   {now, test.max_age_days});
        if (test.chosen) {
            ASSERT_TRUE(chosen) << test.name << ": " << chosen.error().message();
            EXPECT_EQ(*chosen, *test.chosen) << test.name;
            // A remembered feed can win for two reasons, and only a lower offered serial is logged
            // as stale. In "expired, an older one still valid" serial 6 is offered against 5, so
            // the remembered feed is chosen with no such line.
            const bool stale = test.remembered && test.offered.serial < test.remembered->serial;
            EXPECT_EQ(log.starting_with(info + "stale feed from feed.test").size(), stale ? 1u : 0u) << test.name;
            continue;
        }
        ASSERT_FALSE(chosen) << test.name;
        EXPECT_EQ(chosen.error().kind(), test.kind) << test.name;
        EXPECT_NE(chosen.error().message().find(test.message), std::string::npos)
            << test.name << ": " << chosen.error().message();
        // The remark about a wrong clock has to be absent as well as present: a server three days
        // ahead brings it, a server one hour ahead does not.
        EXPECT_EQ(chosen.error().message().find("looks wrong") != std::string::npos,
                  test.message.find("looks wrong") != std::string::npos)
            << test.name << ": " << chosen.error().message();
    }
}

TEST(TrustStateFile, IsKeptForItsOwnerOnlyAndAnythingElseIsNoState)
{
    test_files::TempDir dir;
    const fs::path file = installer::trust_state_file(dir.path() / "data");
    EXPECT_EQ(file.parent_path(), dir.path() / "data");
    // A file that does not exist loads successfully as nothing, unlike the damaged files below,
    // which are errors.
    EXPECT_EQ(installer::load_trust_state(file).value(), std::nullopt);

    // The length of 19 is given because the text holds a zero byte; built from the bare literal,
    // the string would end after the first 10 characters. The zero and the 0xff check that the
    // feed comes back byte for byte.
    const installer::RememberedFeed feed{7, std::string("serial: 7\n\0\xff bytes\n", 19)};
    ASSERT_TRUE(installer::save_trust_state(file, feed));
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(installer::load_trust_state(file).value(), feed);

    // In turn: a record without its feed, text that is not JSON, a negative serial, and a feed of
    // characters outside the base64 alphabet.
    for (const std::string& damaged :
         {std::string("{\"serial\": 7}"), std::string("not json"), std::string("{\"serial\": -1, \"feed\": \"\"}"),
          std::string("{\"serial\": 7, \"feed\": \"@@\"}")}) {
        // The mode is put back to 0600 after each write, so that a refusal is owed to the contents
        // and not to the permissions.
        test_files::write_file(file, damaged);
        ::chmod(file.c_str(), 0600);
        EXPECT_FALSE(installer::load_trust_state(file)) << damaged;
    }
    // A good state is saved again first, which leaves the mode 0622, writable by group and others,
    // as the one thing wrong with it.
    ASSERT_TRUE(installer::save_trust_state(file, feed));
    ::chmod(file.c_str(), 0622);
    EXPECT_FALSE(installer::load_trust_state(file)) << "a state others may write";
    fs::remove(file);
    fs::create_symlink(dir.path() / "elsewhere", file);
    // The link leads to a valid state, so the refusal below is about the link and not about what
    // it points to.
    ASSERT_TRUE(installer::save_trust_state(dir.path() / "elsewhere", feed));
    EXPECT_FALSE(installer::load_trust_state(file)) << "a link";
}

// Signed feeds served by a local server, read as a run reads them, over several runs.
class FreshFeeds : public testing::Test {
protected:
    // A signed feed of `version` with the serial and the expiry `left` from now.
    std::string feed(const std::string& version, std::uint64_t serial, std::chrono::seconds left) const
    {
        // The digest is filler of 88 characters, the length of a SHA-512 in base64. The server is
        // only given the feed, so app.7z is never there to be fetched.
        const std::string document = fmt::format(
            "serial: {}\n"
            "expires: {}\n"
            "version: {}\n"
            "files:\n"
            "  - url: app.7z\n"
            "    sha512: {}\n"
            "    size: 1\n"
            "componments: []\n",
            serial, parser::format_utc(now + left), version, std::string(88, 'A'));
        // The signature is made over exactly this text together with the app id, so the document
        // has to be complete before it is signed.
        return parser::append_feed_signature(document, maker.sign_feed(app_id, document).value());
    }

    // One run: a trust of its own over the state in the data folder, at `clock`.
    support::Result<parser::Config> read(const std::string& body, sys_seconds clock = now,
                                         std::optional<int> max_age_days = std::nullopt)
    {
        server.put("/latest-mac.yml", body);
        // Two layers: the inner trust checks the signature with the built-in key, and the outer
        // one adds the state file, the age policy and the clock. The clock is a function returning
        // a fixed time, which lets a test move on by days between two reads.
        const auto trust = installer::fresh_feed_trust(installer::feed_trust(key, app_id), state_file, max_age_days,
                                                       [clock] { return clock; });
        return parser::parse_yml(client(), server.url("/latest-mac.yml"), "", trust);
    }

    static support::http::Client client()
    {
        // Static, so that it outlives this call and still holds while the returned client makes
        // its requests. A proxy set in the surrounding environment could otherwise take the
        // requests meant for the local server.
        static test_env::ScopedEnv environment;
        for (const char* name : test_env::proxy_variables) {
            environment.unset(name);
        }
        return support::http::Client::create(
                   {.connect_timeout = std::chrono::seconds(10), .read_timeout = std::chrono::seconds(10)})
            .value();
    }

    // The order of these members matters: `key` is derived from `maker` and `state_file` from
    // `dir`, and members are initialised in the order they are declared.
    const publish::PrivateKey maker = publish::PrivateKey::load(TEST_SIGNING_KEY).value();
    const util::SigningKey key = util::signing_key_from_setting(maker.public_key()->to_base64());
    test_files::TempDir dir;
    const fs::path state_file = installer::trust_state_file(dir.path());
    test_server::RangeServer server;
    test_log::LogCapture log;
};

TEST_F(FreshFeeds, AnOlderFeedAfterANewerOneGivesTheNewerReleaseUntilItExpires)
{
    ASSERT_EQ(read(feed("2.0", 200, days(30)))->version, "2.0");
    EXPECT_EQ(installer::load_trust_state(state_file).value()->serial, 200u);

    // A cache edge still serving the older feed: the newer one is read from the state.
    const auto stale = read(feed("1.0", 100, days(60)));
    ASSERT_TRUE(stale) << stale.error().message();
    EXPECT_EQ(stale->version, "2.0");
    EXPECT_EQ(log.starting_with(info + "stale feed from 127.0.0.1: serial 100, older than the 200").size(), 1u);
    // The release recorded for the address is the one taken, 2.0 with serial 200, although the
    // body served last said 1.0.
    EXPECT_EQ(parser::get_release_from_map(server.url("/latest-mac.yml")), (parser::FeedRelease{"2.0", 200}));

    // Once the newer one has expired, the older one is a rollback, whatever the policy allows.
    const auto late = read(feed("1.0", 100, days(60)), now + days(31));
    // On day 31 the feed with serial 200 is one day past its expiry, while the offered one has 29
    // days left. Being valid does not help it, because its serial is lower than one already seen.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), support::FailureKind::rollback);
    // A refused run leaves the state as it was, so the higher serial keeps guarding later runs.
    EXPECT_EQ(installer::load_trust_state(state_file).value()->serial, 200u);
    // On day 40 the newer feed is ten days past its expiry, beyond the five the policy allows, so
    // it cannot be used in place of the older one.
    const auto under_policy = read(feed("1.0", 100, days(60)), now + days(40), 5);
    ASSERT_FALSE(under_policy);
    EXPECT_EQ(under_policy.error().kind(), support::FailureKind::rollback);
}

TEST_F(FreshFeeds, AnExpiredFeedIsNoFeedUnlessThePolicyAllowsItsAge)
{
    const auto expired = read(feed("2.0", 200, -days(2)));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), support::FailureKind::feed);
    EXPECT_NE(expired.error().message().find("expired at"), std::string::npos) << expired.error().message();
    // Remembering happens only for a feed that was accepted.
    EXPECT_EQ(installer::load_trust_state(state_file).value(), std::nullopt) << "an expired feed was remembered";

    const auto allowed = read(feed("2.0", 200, -days(2)), now, 3);
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(allowed->version, "2.0");
}

TEST_F(FreshFeeds, ASignedFeedWithoutSerialOrExpiryIsRefused)
{
    // Signed with the right key, so the signature itself holds; what is missing is the serial, and
    // that too is reported as a signature failure.
    const std::string document = "version: 2.0\nfiles:\n  - url: app.7z\n    sha512: " + std::string(88, 'A') +
                                 "\n    size: 1\ncomponments: []\n";
    const auto read_back = read(parser::append_feed_signature(document, maker.sign_feed(app_id, document).value()));
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().kind(), support::FailureKind::signature);
    EXPECT_NE(read_back.error().message().find("the feed has no serial"), std::string::npos)
        << read_back.error().message();
}

TEST_F(FreshFeeds, ADamagedOrDeletedStateIsLoggedAndJudgedByTheBuiltInKeyAlone)
{
    for (const std::string name : {"deleted", "not json", "another feed under the serial", "unsigned"}) {
        // Each round first puts serial 200 into the state, which would make the feed with serial
        // 100 stale if the state survived.
        ASSERT_TRUE(read(feed("2.0", 200, days(30)))) << name;
        if (name == "deleted") {
            fs::remove(state_file);
        } else if (name == "not json") {
            test_files::write_file(state_file, "{");
        } else {
            // One replacement is properly signed but carries the serial 300 where the record says
            // 200; the other has no signature at all. Both are well-formed records, so they are
            // caught only by looking into the feed they hold.
            const std::string other = name == "unsigned" ? "serial: 300\nversion: 3.0\n" : feed("3.0", 300, days(30));
            ASSERT_TRUE(installer::save_trust_state(state_file, {200, other}));
        }
        // The log is shared by all rounds, and the first read of a round already reports a missing
        // state. Counting here lets the checks below see just what the next read adds.
        const std::size_t damaged = log.starting_with(error + "the trust state " + state_file.string()).size();
        const std::size_t missing = log.starting_with(info + "no trust state at " + state_file.string()).size();

        const auto older = read(feed("1.0", 100, days(30)));

        ASSERT_TRUE(older) << name << ": " << older.error().message();
        // With no usable memory of serial 200, the validly signed feed with serial 100 is accepted
        // as on a first run.
        EXPECT_EQ(older->version, "1.0") << name;
        EXPECT_EQ(log.starting_with(error + "the trust state " + state_file.string()).size(),
                  damaged + (name == "deleted" ? 0 : 1))
            << name;
        EXPECT_EQ(log.starting_with(info + "no trust state at " + state_file.string()).size(),
                  missing + (name == "deleted" ? 1 : 0))
            << name;
        // The state is whole again, with what this run saw.
        EXPECT_EQ(installer::load_trust_state(state_file).value()->serial, 100u) << name;
        // Makes the next round begin without a state again.
        fs::remove(state_file);
    }
}

} // namespace
