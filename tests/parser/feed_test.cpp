/*
 * Drives the whole path of a feed over loopback servers: fetching with retries and an alternate
 * URL, decoding, the signature check, parsing, resolving URLs, caching, and looking up a component
 * by role. Servers are told what to answer, the code under test runs, and the tests then check the
 * result, the requests that arrived and the captured log lines. The feed cache is shared by the
 * whole process and keyed by URL text, so tests keep apart through their servers' ports or their
 * paths. Log lines are compared word for word in places, which makes their wording part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/endless_body.hpp"
#include "common/log_capture.hpp"
#include "common/loopback.hpp"
#include "common/range_server.hpp"
#include "common/scoped_env.hpp"
#include "common/tls_server.hpp"
#include "parser/feed.hpp"
#include "parser/signed_feed.hpp"
#include "support/task.hpp"
#include "support/url.hpp"

using parser::get_alternate_component;
using parser::get_config_from_map;
using parser::parse_yml;

namespace {

// As long as a SHA-512 is in Base64: 64 bytes take 22 groups of four characters, which is 88.
const std::string sha512(88, 'Q');

// The three URLs are relative in two ways, to the feed's folder and to the host's root. The
// components carry short digests that cannot pass for a SHA-512, which an unsigned feed allows and
// a signed one does not. Some tests replace the text up to the first line break, so the version
// has to stay on the first line.
const std::string feed_body =
    "version: 2.10\n"
    "files:\n"
    "  - url: files/app.zip\n"
    "    sha512: " +
    sha512 +
    "\n"
    "    size: 700\n"
    "componments:\n"
    "  - {role: plugin, version: '1', url: /plugin.zip, md5: first, size: 5}\n"
    "  - {role: fonts, version: '2', url: /fonts.zip, md5: second, size: 6}\n";

const std::string parser_info = "[online_installer::parser][INFO] ";

// A loopback URL whose port nobody listens on, so connecting is refused at once.
std::string refused_url(std::string_view path)
{
    return "http://127.0.0.1:" + std::to_string(test_net::closed_port()) + std::string(path);
}

// The trust anchors let the TLS test accept the certificate of its own server; the other tests
// leave them out. The read timeout of ten seconds bounds silence, not the whole transfer, which
// matters to the test with the dripping server.
support::http::Client test_client(std::optional<std::string> trust_anchors = std::nullopt)
{
    // A proxy from the machine's environment must not take the loopback requests elsewhere; curl
    // reads the variables at each transfer, so they stay away for the rest of the run.
    static test_env::ScopedEnv environment;
    for (const char* name : test_env::proxy_variables) {
        environment.unset(name);
    }
    auto client = support::http::Client::create({.connect_timeout = std::chrono::seconds(10),
                                                 .read_timeout = std::chrono::seconds(10),
                                                 .trust_anchors = std::move(trust_anchors)});
    EXPECT_TRUE(client) << client.error().message();
    return *client;
}

// Answers every request with this status, Content-Type and body.
test_server::RangeServer::Fault answer_with(int status, std::string content_type, std::string body)
{
    // Captures by value, because the server calls this long after the arguments of answer_with are
    // gone.
    return [=](const httplib::Request&, httplib::Response& response, std::size_t) {
        response.status = status;
        response.set_content(body, content_type.c_str());
        return true;
    };
}

// Stands for a signature check: a body passes when its last line says "# signature: good".
const parser::FeedTrust good_signature{[](std::string_view body) -> support::Result<void> {
    // A missing signature and a wrong one fail alike. The text given to fail returns in the log
    // lines and error messages that the tests below expect.
    if (parser::split_signed_feed(body).signature != "good") {
        return support::fail("not the maker's");
    }
    return {};
}};

// Gives both components a digest that a signed feed may carry, then appends the signature. An
// empty signature yields the same feed unsigned.
std::string signed_sha512_feed(std::string signature)
{
    std::string feed = feed_body;
    for (const auto& digest : {std::string("first"), std::string("second")}) {
        // "md5: " is five characters, so "md5: first" is replaced over 5 + 5 = 10 of them.
        feed.replace(feed.find("md5: " + digest), 5 + digest.size(), "md5: " + sha512);
    }
    return signature.empty() ? feed : parser::append_feed_signature(feed, signature);
}

} // namespace

// The space in the product name stays as given in the returned text and becomes %20 once Url
// parses it. Cache keys and log lines use the text, requests the parsed form.
TEST(DefaultFeedUrl, IsTheFeedHostsPathForBusinessProductAndBrandAsGiven)
{
    const std::string url = parser::default_feed_url("biz", "my product", "brand");
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/config/mac/biz/my product/brand/latest-mac.yml")) << url;
    const auto parsed = support::Url::parse(url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->path(), "/config/mac/biz/my%20product/brand/latest-mac.yml");
}

// A refused connection gives no response at all, and that is the kind of failure that leads to a
// second attempt and then to the alternate. The primary stays the identity of the feed even when
// the alternate delivered it: it is the name in the last log line, the base for relative URLs and
// the key in the cache.
TEST(ParseYml, RefusedPrimaryIsTriedTwiceThenTheAlternateAndUrlsResolveAgainstThePrimary)
{
    test_server::RangeServer fallback;
    fallback.put("/latest-mac.yml", feed_body);
    const std::string primary = refused_url("/feeds/latest-mac.yml");
    const std::string alternate = fallback.url("/latest-mac.yml");
    const test_log::LogCapture log;

    const auto config = parse_yml(test_client(), primary, alternate);

    ASSERT_TRUE(config) << config.error().message();
    const auto lines = log.starting_with(parser_info);
    // The start, two attempts, the switch to the alternate and the summary. The spelling of the
    // summary is compared as it is logged.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], parser_info + "start get feed info from " + primary);
    EXPECT_TRUE(lines[1].starts_with(parser_info + "1 / 2, get " + primary + " error ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(parser_info + "2 / 2, get " + primary + " error ")) << lines[2];
    // The line must be longer than its fixed part, so the reason for the failure has to follow it.
    EXPECT_GT(lines[2].size(), (parser_info + "2 / 2, get " + primary + " error ").size());
    EXPECT_EQ(lines[3], parser_info + "try to use " + alternate);
    // The feed lists two components and the count is 3, because the product archive from files is
    // appended as a component of its own.
    EXPECT_EQ(lines[4], parser_info + "parse " + primary + " finish, verison 2.10, component count 3");
    const std::string folder = primary.substr(0, primary.rfind('/') + 1);
    // The folder is that of the primary, where nobody listens, although the body came from the
    // fallback server.
    EXPECT_EQ(config->files.at(0).url, folder + "files/app.zip");
    EXPECT_EQ(config->componments.back().url, folder + "files/app.zip");
    EXPECT_EQ(get_config_from_map(primary), *config);
    // The alternate's text is no key, so a later lookup under it would fetch again.
    EXPECT_FALSE(get_config_from_map(alternate));
}

TEST(ParseYml, NoResponseFromEitherUrlFailsAfterFourAttemptsAndCachesNothing)
{
    const std::string primary = refused_url("/a.yml");
    const std::string alternate = refused_url("/b.yml");
    const test_log::LogCapture log;

    const auto config = parse_yml(test_client(), primary, alternate);

    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "get yml info failure");
    // Two tries for each of the two URLs. The retry counter starts again at 1 for the alternate,
    // so both prefixes have to be counted.
    const auto attempts =
        log.starting_with(parser_info + "1 / 2, get ").size() + log.starting_with(parser_info + "2 / 2, get ").size();
    EXPECT_EQ(attempts, 4u);
    EXPECT_FALSE(get_config_from_map(primary));
}

// Without a primary there is nothing worth retrying, so one attempt is logged and not two.
// Relative URLs then need another base and take the alternate's folder, while the cache key stays
// the text the caller gave, here the empty one.
TEST(ParseYml, EmptyPrimaryFailsAtOnceAndIsCachedUnderTheEmptyText)
{
    test_server::RangeServer fallback;
    fallback.put("/f/latest-mac.yml", feed_body);
    const std::string alternate = fallback.url("/f/latest-mac.yml");
    const test_log::LogCapture log;

    const auto config = parse_yml(test_client(), "", alternate);

    ASSERT_TRUE(config) << config.error().message();
    // The two spaces are where the empty URL stands in the message.
    EXPECT_EQ(log.starting_with(parser_info + "1 / 2, get  error ").size(), 1u);
    EXPECT_EQ(log.starting_with(parser_info + "try to use " + alternate).size(), 1u);
    EXPECT_EQ(config->componments.back().url, fallback.url("/f/files/app.zip"));
    EXPECT_EQ(get_config_from_map(""), *config);
}

// What counts is whether a response arrived, not its status. The error page is handed to the
// parser, whose complaint becomes the result; there is no second request, no alternate, and
// nothing is cached.
TEST(ParseYml, ErrorPageIsParsedAndTheAlternateIsNotTried)
{
    test_server::RangeServer primary; // answers 404 with an HTML page for anything
    test_server::RangeServer fallback;
    fallback.put("/latest-mac.yml", feed_body);
    const test_log::LogCapture log;

    const auto config = parse_yml(test_client(), primary.url("/latest-mac.yml"), fallback.url("/latest-mac.yml"));

    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().message().starts_with("expected a mapping")) << config.error().message();
    EXPECT_EQ(primary.requests().size(), 1u);
    EXPECT_TRUE(fallback.requests().empty());
    EXPECT_TRUE(log.starting_with(parser_info + "try to use").empty());
    EXPECT_FALSE(get_config_from_map(primary.url("/latest-mac.yml")));
}

// The other side of the same rule: a body that is a valid feed is taken even with status 500.
TEST(ParseYml, StatusIsNotLookedAtWhenTheBodyIsAFeed)
{
    test_server::RangeServer server;
    server.set_fault(answer_with(500, "text/yaml", feed_body));
    const auto config = parse_yml(test_client(), server.url("/latest-mac.yml"), "");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->version, "2.10");
}

TEST(ParseYml, BodyThatBreaksOffIsTheClientsErrorWithoutAnotherRequest)
{
    test_server::RangeServer primary;
    // The server starts a proper response and breaks the body off. Since a head did arrive, this
    // is not the case for a retry or the alternate, and the client's own error is passed on
    // instead of the general message.
    primary.set_fault([](const httplib::Request&, httplib::Response& response, std::size_t) {
        test_server::send_body(response, feed_body, 200, 20);
        return true;
    });
    test_server::RangeServer fallback;
    fallback.put("/latest-mac.yml", feed_body);

    const auto config = parse_yml(test_client(), primary.url("/latest-mac.yml"), fallback.url("/latest-mac.yml"));

    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message(), "get yml info failure");
    EXPECT_FALSE(config.error().message().empty());
    EXPECT_EQ(primary.requests().size(), 1u);
    EXPECT_TRUE(fallback.requests().empty());
}

// A refused redirect leaves no response, so it counts as a failed attempt and goes through the
// retry and the alternate, unlike an error page or a broken body. That the plain server saw no
// request proves the refusal comes before the connection.
TEST(ParseYml, AnHttpsFeedRedirectedToHttpIsAFailedAttemptNamingBothAddresses)
{
    test_server::RangeServer plain;
    plain.put("/latest-mac.yml", feed_body);
    const std::string lowered = plain.url("/latest-mac.yml");
    test_server::TlsServer secure(
        [&](const httplib::Request&, httplib::Response& response) { response.set_redirect(lowered); });
    // Later steps use the server's address and certificate, so the test stops here if it did not
    // start.
    ASSERT_TRUE(secure.running()) << "openssl is needed: ./dev setup";
    test_server::RangeServer fallback;
    fallback.put("/latest-mac.yml", feed_body);
    const std::string primary = secure.url("/feed/latest-mac.yml");
    const test_log::LogCapture log;

    const auto config = parse_yml(test_client(secure.certificate()), primary, fallback.url("/latest-mac.yml"));

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(fallback.requests().size(), 1u);
    const std::string reason =
        "refused redirect from " + primary + " to " + lowered + ": https may not be lowered to http";
    // Comparing the whole list checks the count as well: one line for each attempt, with the full
    // reason.
    EXPECT_EQ(log.starting_with(parser_info + "1 / 2, get "),
              std::vector<std::string>{parser_info + "1 / 2, get " + primary + " error " + reason});
    EXPECT_EQ(log.starting_with(parser_info + "2 / 2, get "),
              std::vector<std::string>{parser_info + "2 / 2, get " + primary + " error " + reason});
    EXPECT_EQ(log.starting_with(parser_info + "try to use ").size(), 1u);
}

TEST(ParseYml, AFeedOfUpTo4MiBIsReadAndALargerOneIsRefused)
{
    constexpr std::size_t limit = 4 * 1024 * 1024;
    // The limit itself is still accepted; one byte more is refused.
    for (const std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        test_server::RangeServer server;
        // Pads the feed with a YAML comment, which changes its size and not its meaning. The 2
        // taken off stands for the "#" and the line break, so the body is exactly size bytes long.
        server.put("/latest-mac.yml", feed_body + "#" + std::string(size - feed_body.size() - 2, 'x') + "\n");

        const auto config = parse_yml(test_client(), server.url("/latest-mac.yml"), "");

        if (size == limit) {
            ASSERT_TRUE(config) << config.error().message();
            EXPECT_EQ(config->version, "2.10");
        } else {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().message(), "the feed is larger than 4 MiB");
        }
    }
}

// The limit has to act while the body is arriving. Checking the size afterwards would not return
// here, since the body has no end.
TEST(ParseYml, AnEndlessFeedFailsAtItsLimitWithoutReceivingTheRestOrTryingAgain)
{
    test_server::EndlessBodyServer primary("text/yaml");
    test_server::RangeServer fallback;
    fallback.put("/latest-mac.yml", feed_body);
    // Made before the fetch, so that the growth it reports covers the whole download.
    const test_memory::PeakGrowth memory;

    const auto config = parse_yml(test_client(), primary.url("/latest-mac.yml"), fallback.url("/latest-mac.yml"));

    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "the feed is larger than 4 MiB");
    // The feed's 4 MiB, plus what the sockets' buffers took in before the client hung up.
    EXPECT_LT(primary.bytes_sent(), 32u << 20);
    // The growth may not be available, and the test then does without this check. The bound of 24
    // MiB leaves room above the feed's 4 MiB but would catch a client that keeps all it receives.
    if (const auto grown = memory.bytes()) {
        EXPECT_LT(*grown, 24u << 20);
    }
    // A feed that is too large is final, just like one that breaks off; the alternate is kept for
    // a primary that gives no response or fails the signature check.
    EXPECT_TRUE(fallback.requests().empty());
}

TEST(DecodeBody, ByteOrderMarkFirstThenTheCharsetLabelThenUtf8)
{
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        std::string text;
    };
    // The length 10 is spelled out because the text contains zero bytes: two for the mark and two
    // for each of v, colon, space and é. The same byte 0xE9 is é in windows-1252, and 0x80 is the
    // euro sign there, which plain Latin-1 does not have. Where the label is absent, unknown or
    // inside an unparsable type, UTF-8 applies, and bytes that are not valid UTF-8 are replaced
    // rather than refused.
    const Case cases[] = {
        {"UTF-16LE mark over charset=utf-8", "text/yaml; charset=utf-8", std::string("\xFF\xFEv\0:\0 \0\xE9\0", 10),
         "v: é"},
        {"UTF-8 mark over charset=latin1", "text/yaml; charset=latin1", "\xEF\xBB\xBFv: \xC3\xA9", "v: é"},
        {"latin1 is windows-1252", "text/yaml; charset=latin1", "v: \x80\xE9", "v: €é"},
        {"quoted label, other case", "text/yaml; charset=\"Windows-1252\"", "v: \x80", "v: €"},
        {"no charset is UTF-8", "text/yaml", "v: \xC3\xA9", "v: é"},
        {"unknown label is UTF-8", "text/yaml; charset=no-such-thing", "v: \xC3\xA9", "v: é"},
        {"unparsable type is UTF-8", "not a media type; charset=latin1", "v: \xC3\xA9", "v: é"},
        {"malformed UTF-8 becomes U+FFFD", "text/plain", "v: \xFF", "v: \xEF\xBF\xBD"},
    };
    test_server::RangeServer server;
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        // The request path is the index into the table, so "/3" gets the fourth answer, and one
        // server serves all cases.
        const Case& answer = cases[std::stoul(request.path.substr(1))];
        response.set_content(answer.body, answer.content_type.c_str());
        return true;
    });
    const auto client = test_client();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto response = parser::get_url_response(client, server.url("/" + std::to_string(index)));
        ASSERT_TRUE(response) << cases[index].name;
        EXPECT_EQ(parser::decode_body(*response), cases[index].text) << cases[index].name;
    }
}

TEST(ParseYml, FeedInUtf16WithAByteOrderMarkParsesWhateverTheCharsetSays)
{
    std::string utf16le = "\xFF\xFE";
    // The feed is plain ASCII, so each byte followed by a zero byte is its UTF-16LE form.
    for (const char c : feed_body) {
        utf16le += c;
        utf16le += '\0';
    }
    test_server::RangeServer server;
    server.set_fault(answer_with(200, "text/yaml; charset=utf-8", utf16le));
    const auto config = parse_yml(test_client(), server.url("/latest-mac.yml"), "");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->componments.size(), 3u);
}

// The key is compared as text, without normalising it. The variants below differ by a slash, an
// empty query or the case of the scheme, and each misses even where it names the same resource.
TEST(FeedCache, IsKeyedByTheExactUrlTextAndSparesTheSecondFetch)
{
    test_server::RangeServer server;
    server.put("/latest-mac.yml", feed_body);
    const std::string url = server.url("/latest-mac.yml");
    const auto client = test_client();

    const auto config = parse_yml(client, url, "");
    ASSERT_TRUE(config) << config.error().message();

    EXPECT_EQ(get_config_from_map(url), *config);
    for (const std::string& other : {server.url("//latest-mac.yml"), server.url("/latest-mac.yml?"),
                                     "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/latest-mac.yml"}) {
        EXPECT_FALSE(get_config_from_map(other)) << other;
    }
    const auto component = get_alternate_component(client, url, "plugin");
    ASSERT_TRUE(component) << component.error().message();
    // Still one request: the lookup was answered from the entry that parse_yml had stored.
    EXPECT_EQ(server.requests().size(), 1u);

    const std::string same_feed_other_text = server.url("/latest-mac.yml?");
    // A different text for the same feed costs a second fetch, which then fills an entry of its
    // own.
    ASSERT_TRUE(get_alternate_component(client, same_feed_other_text, "plugin"));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(get_config_from_map(same_feed_other_text));
}

TEST(AlternateComponent, GivesTheFirstEntryOfTheRoleOrNotFound)
{
    test_server::RangeServer server;
    server.put("/latest-mac.yml", feed_body);
    const std::string url = server.url("/latest-mac.yml");
    const auto client = test_client();
    const test_log::LogCapture log;

    const auto plugin = get_alternate_component(client, url, "plugin");
    ASSERT_TRUE(plugin) << plugin.error().message();
    EXPECT_EQ(plugin->md5, "first");
    EXPECT_EQ(plugin->url, server.url("/plugin.zip"));
    // No component in the feed has this role. It belongs to the archive appended from files, whose
    // SHA-512 is carried in the md5 member.
    const auto installer = get_alternate_component(client, url, "installer");
    ASSERT_TRUE(installer) << installer.error().message();
    EXPECT_EQ(installer->md5, sha512);
    // Roles are matched with their case, so "Plugin" is not "plugin".
    EXPECT_EQ(get_alternate_component(client, url, "Plugin").error().message(), "not found");

    // Two successful lookups, two lines; the one that found nothing adds none.
    EXPECT_EQ(log.starting_with(parser_info + "found alternate component ").size(), 2u);
    EXPECT_EQ(log.starting_with(parser_info + "found alternate component plugin, md5 first").size(), 1u);
}

// A component must not be mixed in from another release. Versions have to be the same text, so
// v2.10 does not match 2.10, and a newer one is refused as well as an older one. If the release
// had a serial, the feed needs one that is at least as high; a feed without a serial fails then.
// Without a release nothing is compared.
TEST(AlternateComponent, IsTakenOnlyFromTheReleaseBeingInstalledWithASerialNotLower)
{
    test_server::RangeServer server;
    const auto client = test_client();
    struct Case {
        std::string name;
        std::string feed_version;
        std::optional<std::uint64_t> feed_serial;
        std::optional<parser::FeedRelease> release;
        bool taken;
    };
    const std::vector<Case> cases{
        {"the same version", "2.10", std::nullopt, parser::FeedRelease{"2.10", std::nullopt}, true},
        {"an older version", "2.9", std::nullopt, parser::FeedRelease{"2.10", std::nullopt}, false},
        {"a newer version", "2.11", std::nullopt, parser::FeedRelease{"2.10", std::nullopt}, false},
        {"the same version written otherwise", "v2.10", std::nullopt, parser::FeedRelease{"2.10", std::nullopt}, false},
        {"the same serial", "2.10", 5, parser::FeedRelease{"2.10", 5}, true},
        {"a higher serial", "2.10", 6, parser::FeedRelease{"2.10", 5}, true},
        {"a lower serial", "2.10", 4, parser::FeedRelease{"2.10", 5}, false},
        {"no serial after one", "2.10", std::nullopt, parser::FeedRelease{"2.10", 5}, false},
        {"no release to compare, unsigned", "2.9", std::nullopt, std::nullopt, true},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& test = cases[index];
        std::string body = feed_body;
        // Replaces the first line up to its line break, and the serial, when there is one, goes in
        // front of it.
        body.replace(0, body.find('\n'), "version: " + test.feed_version);
        if (test.feed_serial) {
            body = "serial: " + std::to_string(*test.feed_serial) + "\n" + body;
        }
        // Each case has its own path, as the cache would otherwise answer with the feed of the
        // case before.
        const std::string path = "/" + std::to_string(index) + "/latest-mac.yml";
        server.put(path, body);
        const test_log::LogCapture log;

        const auto plugin = get_alternate_component(client, server.url(path), "plugin", {.release = test.release});

        EXPECT_EQ(plugin.has_value(), test.taken) << test.name;
        if (!plugin) {
            EXPECT_EQ(plugin.error().message(), "another release") << test.name;
            EXPECT_EQ(log.starting_with("[online_installer::parser][ERROR] the feed at " + server.url(path) +
                                        " is release " + test.feed_version)
                          .size(),
                      1u)
                << test.name;
        }
    }
}

// parse_yml tells these causes apart, a page that does not parse and a refused connection, but the
// lookup folds both into one message.
TEST(AlternateComponent, FeedThatCannotBeHadIsGetYmlInfoFailureWhateverTheCause)
{
    test_server::RangeServer server; // 404 with an HTML page
    const auto client = test_client();
    EXPECT_EQ(get_alternate_component(client, server.url("/latest-mac.yml"), "plugin").error().message(),
              "get yml info failure");
    EXPECT_EQ(get_alternate_component(client, refused_url("/latest-mac.yml"), "plugin").error().message(),
              "get yml info failure");
}

TEST(AlternateComponent, TwoConcurrentLookupsBothFetchWithoutWaitingForEachOther)
{
    test_server::RangeServer server;
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    bool met = false;
    // Each request is held until the other one arrives, so the two fetches must overlap. The
    // wait is bounded only so that a lookup that waits for the other fails instead of hanging.
    server.set_fault([&](const httplib::Request&, httplib::Response& response, std::size_t) {
        {
            // The lock ends with this block, before the answer is set. The first request counts to
            // 1 and waits; the second counts to 2, wakes it and finds its own condition already
            // met, so both go on. If lookups were serialised, the first would wait out its 20
            // seconds and met would stay false.
            std::unique_lock lock(mutex);
            ++waiting;
            arrived.notify_all();
            if (arrived.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= 2; })) {
                met = true;
            }
        }
        response.set_content(feed_body, "text/yaml");
        return true;
    });
    const std::string url = server.url("/latest-mac.yml");
    const auto client = test_client();

    auto first = support::spawn([&] { return get_alternate_component(client, url, "plugin"); });
    auto second = support::spawn([&] { return get_alternate_component(client, url, "plugin"); });
    const auto a = first.join();
    const auto b = second.join();

    // There are two layers to unwrap: a is the outcome of the task, *a the result of the lookup,
    // and **a the component.
    ASSERT_TRUE(a && *a) << "first lookup failed";
    ASSERT_TRUE(b && *b) << "second lookup failed";
    EXPECT_EQ(**a, **b);
    EXPECT_EQ((*a)->md5, "first");
    EXPECT_TRUE(met);
    // Both lookups missed the cache and fetched, so a second request under the same URL is
    // accepted here and not an error.
    EXPECT_EQ(server.requests().size(), 2u);
}

// A body that fails the check is treated like a missing one: it is logged, and the alternate is
// asked next and held to the same check. The cases reuse the same two URLs, so parse_yml has to
// fetch each time and not answer from the cache.
TEST(SignedFeed, AFeedThatFailsTheCheckIsNoFeedAndTheAlternateMustPassToo)
{
    test_server::RangeServer primary;
    test_server::RangeServer alternate;
    const auto client = test_client();
    const test_log::LogCapture log;
    struct Case {
        std::string name;
        std::string primary_body;
        std::string alternate_body;
        std::string outcome; // the version read, or the error
    };
    for (const auto& [name, primary_body, alternate_body, outcome] : std::vector<Case>{
             {"signed primary", signed_sha512_feed("good"), "", "2.10"},
             {"unsigned primary, signed alternate", signed_sha512_feed(""), signed_sha512_feed("good"), "2.10"},
             {"forged primary, signed alternate", signed_sha512_feed("forged"), signed_sha512_feed("good"), "2.10"},
             {"neither signed", signed_sha512_feed(""), signed_sha512_feed("bad"),
              "the feed is not signed by the product's maker: not the maker's"},
             // Signed, but a signed release must authenticate each file by a SHA-512.
             {"signed with MD5s", parser::append_feed_signature(feed_body, "good"), "",
              "the signed feed gives plugin no SHA-512 digest (an MD5 only); a signed release needs one for every "
              "file"},
         }) {
        primary.put("/latest-mac.yml", primary_body);
        alternate.put("/latest-mac.yml", alternate_body);
        const auto config =
            parse_yml(client, primary.url("/latest-mac.yml"), alternate.url("/latest-mac.yml"), good_signature);
        EXPECT_EQ(config ? config->version : config.error().message(), outcome) << name;
    }
    // Three cases have a primary with a bad or absent signature. The last case does not add to
    // them, since its signature passes.
    EXPECT_EQ(log.starting_with("[online_installer::parser][ERROR] the feed from " + primary.url("/latest-mac.yml") +
                                " is refused: not the maker's")
                  .size(),
              3u);
}

// The signature covers bytes; the charset in the server's header is not signed, so a signed feed is
// read as UTF-8 whatever the header says. An unsigned one still follows the header.
TEST(SignedFeed, ASignedFeedIsReadAsUtf8WhateverTheHeaderSays)
{
    test_server::RangeServer server;
    const auto client = test_client();
    std::string feed = signed_sha512_feed("");
    // "version: 2.10" is 13 characters long. The é added to it is two bytes in UTF-8.
    feed.replace(feed.find("version: 2.10"), 13, "version: 2.10-caf\xC3\xA9");
    // Read as UTF-8 the bytes C3 A9 are one é. Read by the header's charset they are two
    // characters, Ã and ©, which in UTF-8 become C3 83 and C2 A9, the longer text expected for the
    // unsigned feed.
    for (const auto& [signed_feed, version] :
         std::vector<std::pair<bool, std::string>>{{true, "2.10-caf\xC3\xA9"}, {false, "2.10-caf\xC3\x83\xC2\xA9"}}) {
        server.set_fault(answer_with(200, "text/yaml; charset=iso-8859-1",
                                     signed_feed ? parser::append_feed_signature(feed, "good") : feed));
        const auto config =
            parse_yml(client, server.url("/latest-mac.yml"), "", signed_feed ? good_signature : parser::FeedTrust{});
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(config->version, version) << (signed_feed ? "signed" : "unsigned");
    }
}

// The archive is looked up under the role "installer", so a listed component with that role could
// be found in its place. No trust is passed here, which shows that the check does not depend on a
// signature.
TEST(SignedFeed, RolesThatShadowTheArchiveAreRefusedSignedOrNot)
{
    test_server::RangeServer server;
    std::string feed = feed_body;
    // "role: fonts" is 11 characters long, and its only occurrence is in the second component.
    feed.replace(feed.find("role: fonts"), 11, "role: installer");
    server.put("/latest-mac.yml", feed);
    const auto client = test_client();
    const auto config = parse_yml(client, server.url("/latest-mac.yml"), "");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "the feed lists a component with the role \"installer\", which is the product archive's");
    EXPECT_FALSE(get_config_from_map(server.url("/latest-mac.yml")));
}

TEST(ParseYml, AServerThatDripsItsFeedIsGivenUpAtTheDeadlineOfEachAttempt)
{
    test_server::RangeServer server;
    std::atomic<bool> stop{false};
    // One byte every 100 ms: never silent long enough for the stall limit, never done either.
    server.set_fault([&stop](const httplib::Request&, httplib::Response& response, std::size_t) {
        response.set_chunked_content_provider("text/yaml", [&stop](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return !stop && sink.write("#", 1);
        });
        return true;
    });
    const auto client = test_client();
    const test_log::LogCapture log;

    // Without the deadline this call would never return.
    const auto response = parser::get_url_response(client, server.url("/latest-mac.yml"), std::chrono::seconds(1));
    // Lets the provider return false at its next turn, so that the server can finish its open
    // responses.
    stop = true;

    // The head arrived, so each attempt is a response whose body broke off at the deadline.
    ASSERT_TRUE(response);
    // The outer result says that a response came; the failure sits in its body. That is the same
    // shape as a body that breaks off.
    ASSERT_FALSE(response->body);
    EXPECT_NE(response->body.error().message().find("timed out after"), std::string::npos)
        << response->body.error().message();
}
