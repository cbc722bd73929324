/*
 * Checks how the addresses in a parsed feed become absolute and how the product archive joins the
 * component list. The first two tests give convert_to_absolute_url one reference at a time against
 * a parsed base. The others pass a whole Config with a primary and an alternate feed address to
 * normalize_config, then look at the files, the components and the entry appended last. Results
 * carry either a value or an error, so a fatal assertion comes before a value is dereferenced.
 * Failures are recognised by the start of their message.
 */
#include <gtest/gtest.h>

#include <string>

#include "parser/normalize.hpp"

using parser::Component;
using parser::Config;
using parser::convert_to_absolute_url;
using parser::FileEntry;
using parser::normalize_config;

namespace {

// The last segment, latest-mac.yml, is dropped when a relative reference is resolved, so the
// folder ending in brand/ is what the expected addresses start with.
const std::string feed_url = "http://feed.test/config/mac/biz/prod/brand/latest-mac.yml";
// 88 characters is the length of a SHA-512 digest in base64: 64 bytes in groups of three, padded.
const std::string sha512(88, 'Q');

// The entries differ on purpose: a relative first file, a second file with a leading slash, a
// component to resolve, and one whose address is already absolute with capitals in its host. Tests
// that need a broken feed change a copy.
Config sample()
{
    return Config{
        .version = "2.10",
        .files = {{"files/app.zip", sha512, 700}, {"/second.dmg", "x", 1}},
        .componments = {{"plugin", "1.0", "/components/plugin.zip", "9e107d9d372bb6826bd81d3542a419d6", 5},
                        {"fonts", "3", "https://CDN.test/Fonts.zip", "", 6}},
    };
}

} // namespace

TEST(ConvertToAbsoluteUrl, ResolvesInsideTheFeedsFolderAndKeepsHttpTextAsWritten)
{
    const auto base = support::Url::parse(feed_url);
    ASSERT_TRUE(base);
    struct Case {
        std::string url;
        std::string absolute;
    };
    const Case cases[] = {
        {"files/app.zip", "http://feed.test/config/mac/biz/prod/brand/files/app.zip"},
        {"/files/app.zip", "http://feed.test/config/mac/biz/prod/brand/files/app.zip"},
        {"//files/app.zip", "http://feed.test/files/app.zip"},
        {"../other/app.zip", "http://feed.test/config/mac/biz/prod/other/app.zip"},
        {"my app.zip", "http://feed.test/config/mac/biz/prod/brand/my%20app.zip"},
        {"?t=1", "http://feed.test/config/mac/biz/prod/brand/latest-mac.yml?t=1"},
        {"", feed_url},
        {"https://CDN.test/a b/../x.zip", "https://CDN.test/a b/../x.zip"},
        {"http:relative", "http:relative"},
        {"httpfiles/app.zip", "httpfiles/app.zip"},
        {"HTTPS://CDN.test/x.zip", "https://cdn.test/x.zip"},
    };
    for (const auto& [url, absolute] : cases) {
        const auto converted = convert_to_absolute_url(*base, url);
        ASSERT_TRUE(converted) << url << ": " << converted.error().message();
        EXPECT_EQ(*converted, absolute) << url;
    }
}

TEST(ConvertToAbsoluteUrl, ReferenceThatCannotBeResolvedIsAnError)
{
    const auto base = support::Url::parse(feed_url);
    ASSERT_TRUE(base);
    // With one slash dropped, the second reference still names a host, and its IPv6 bracket is
    // never closed.
    for (const std::string url : {"ftp://mirror.test/app.zip", "///[::1/app.zip"}) {
        const auto converted = convert_to_absolute_url(*base, url);
        // The streamed text is evaluated only when the assertion fails, which is when a value
        // exists to dereference.
        ASSERT_FALSE(converted) << url << " gave " << *converted;
        EXPECT_TRUE(converted.error().message().starts_with("cannot resolve the URL \"" + url + "\""))
            << converted.error().message();
    }
}

TEST(NormalizeConfig, MakesTheFirstFileAndEveryComponentAbsoluteAndAppendsTheInstaller)
{
    const auto config = normalize_config(sample(), feed_url, "");
    ASSERT_TRUE(config) << config.error().message();
    const std::string folder = "http://feed.test/config/mac/biz/prod/brand/";
    // Only the first file is made absolute; "/second.dmg" stays as written. The installer entry
    // takes the feed's version and the first file's resolved address, digest and size, so its md5
    // field holds a SHA-512.
    const Config expected{
        .version = "2.10",
        .files = {{folder + "files/app.zip", sha512, 700}, {"/second.dmg", "x", 1}},
        .componments =
            {
                {"plugin", "1.0", folder + "components/plugin.zip", "9e107d9d372bb6826bd81d3542a419d6", 5},
                {"fonts", "3", "https://CDN.test/Fonts.zip", "", 6},
                {"installer", "2.10", folder + "files/app.zip", sha512, 700},
            },
    };
    EXPECT_EQ(*config, expected);
}

TEST(NormalizeConfig, AFeedThatListsAnInstallerEndsWithTwoTheAppendedOneLast)
{
    Config config = sample();
    // A listed installer is neither replaced nor merged, so code that wants the product archive
    // has to take the last entry, not the first one with that role.
    config.componments = {{"installer", "old", "old.zip", "", 1}};
    const auto normalized = normalize_config(config, feed_url, "");
    ASSERT_TRUE(normalized) << normalized.error().message();
    ASSERT_EQ(normalized->componments.size(), 2u);
    EXPECT_EQ(normalized->componments[0].version, "old");
    EXPECT_EQ(normalized->componments[1].version, "2.10");
    EXPECT_EQ(normalized->componments[1].md5, sha512);
}

TEST(NormalizeConfig, BaseIsThePrimaryThenTheAlternateThenAPlaceholderThatNeverResolves)
{
    struct Case {
        std::string primary;
        std::string alternate;
        std::string archive_url;
    };
    // The second row shows that an unusable alternate does no harm while the primary parses. An
    // empty or relative primary falls through to the alternate, and two empty strings lead to the
    // placeholder.
    const Case cases[] = {
        {feed_url, "https://other.test/feed.yml", "http://feed.test/config/mac/biz/prod/brand/files/app.zip"},
        {feed_url, "not a url", "http://feed.test/config/mac/biz/prod/brand/files/app.zip"},
        {"", "https://other.test/f/latest-mac.yml", "https://other.test/f/files/app.zip"},
        {"relative/feed.yml", "https://other.test/f/latest-mac.yml", "https://other.test/f/files/app.zip"},
        {"", "", std::string(parser::placeholder_base_url) + "files/app.zip"},
    };
    for (const auto& [primary, alternate, archive_url] : cases) {
        const auto config = normalize_config(sample(), primary, alternate);
        ASSERT_TRUE(config) << primary << " / " << alternate << ": " << config.error().message();
        // The last component is the appended installer, so its address shows which base resolved
        // "files/app.zip".
        EXPECT_EQ(config->componments.back().url, archive_url) << primary << " / " << alternate;
    }
    const auto placeholder = support::Url::parse(parser::placeholder_base_url);
    ASSERT_TRUE(placeholder);
    // The .invalid top-level domain is reserved and has no hosts, so an address built on the
    // placeholder cannot reach a real server.
    EXPECT_TRUE(placeholder->host().ends_with(".invalid"));
}

TEST(NormalizeConfig, FeedsThatCannotBeNormalisedAreErrors)
{
    Config no_files = sample();
    no_files.files.clear();
    Config bad_component = sample();
    bad_component.componments[1].url = "ftp://mirror.test/fonts.zip";
    struct Case {
        Config config;
        std::string primary;
        std::string alternate;
        std::string message_start;
    };
    // The "::" row needs its empty primary: with a usable one the alternate would not be reported.
    // The ftp address sits in the second component, so the loop over components must get past a
    // good one to find it.
    const Case cases[] = {
        {no_files, feed_url, "", "the feed lists no files"},
        {bad_component, feed_url, "", "cannot resolve the URL \"ftp://mirror.test/fonts.zip\""},
        {sample(), "", "::", "the alternate feed URL \"::\" is not a valid URL"},
    };
    for (const auto& [config, primary, alternate, message_start] : cases) {
        const auto normalized = normalize_config(config, primary, alternate);
        ASSERT_FALSE(normalized) << message_start;
        EXPECT_TRUE(normalized.error().message().starts_with(message_start)) << normalized.error().message();
    }
}
