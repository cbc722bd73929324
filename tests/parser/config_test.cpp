/*
 * Runs parse_config over feed texts, most of them inline and one from a fixture file, and checks
 * either the Config that comes back or the exact words of the error. Most cases sit in tables: a
 * loop puts a YAML fragment into an otherwise valid feed, parses it and compares one field or one
 * message. Expected messages carry the path of the value, such as componments[0].size, and often
 * its line and column, so changing the layout of a sample text also moves the positions expected
 * from it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parser/config.hpp"

using parser::Component;
using parser::Config;
using parser::FileEntry;
using parser::parse_config;

namespace {

// Opened in binary mode so the bytes reach the parser without line-end translation. A file that
// cannot be opened gives an empty string here, which then shows up as the parser's complaint about
// a feed without a document.
std::string read_fixture(const std::string& name)
{
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/parser/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A valid feed around one component whose fields the case fills in.
std::string feed_with_component(const std::string& component_lines)
{
    return "version: '1'\n"
           "files:\n"
           "  - {url: a.zip, sha512: abc, size: 1}\n"
           "componments:\n"
           "  - " +
           component_lines + "\n";
}

// Success gives the marker "<parsed>", which is no parser message, so a feed that parses when it
// should fail still shows up as a plain mismatch.
std::string error_of(const std::string& text)
{
    const auto config = parse_config(text);
    return config ? std::string("<parsed>") : config.error().message();
}

} // namespace

TEST(FeedDocument, ReadsEveryFieldAndSkipsUnknownKeysAtEveryLevel)
{
    const auto config = parse_config(read_fixture("latest-mac.yml"));
    ASSERT_TRUE(config) << config.error().message();
    // The members that hold pieces are left out, so they keep their defaults and the comparison
    // also proves that no pieces were read. The version is 2.10 and not 2.1, because a text field
    // must not pass through a number.
    const Config expected{
        .version = "2.10",
        .files =
            {
                {"files/Product-2.10.zip",
                 "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJyb3duIGZveA==", 73400320},
                {"https://cdn.example.test/Product-2.10.dmg", "c2Vjb25k", 1024},
            },
        .componments =
            {
                {"plugin", "1.4.0", "/components/plugin-1.4.0.zip", "9e107d9d372bb6826bd81d3542a419d6", 4096},
                {"fonts", "3", "https://cdn.example.test/fonts.zip", "", 512},
            },
    };
    EXPECT_EQ(*config, expected);
}

// A version is text whatever YAML would make of it. The parser therefore has to give back what was
// written, without quotes, tag, anchor or comment, instead of the resolved value: ~ stays "~" and
// 0x10 is not turned into 16.
TEST(FeedDocument, TextFieldsKeepTheLiteralTextOfAnyScalar)
{
    struct Case {
        std::string written;
        std::string text;
    };
    // An absent value and '' both give empty text, while a written null keeps its letters. In the
    // block scalar the two lines are indented by six spaces, deeper than the key's four; that
    // indentation is dropped and the last line break is kept. Mappings and sequences have no text
    // and must fail.
    const Case cases[] = {
        {"2.10", "2.10"},
        {"'2.10'", "2.10"},
        {"1.0.0", "1.0.0"},
        {"0x10", "0x10"},
        {"true", "true"},
        {"1e3", "1e3"},
        {"", ""},
        {"''", ""},
        {"~", "~"},
        {"null", "null"},
        {"NULL", "NULL"},
        {"null # a comment", "null"},
        {"!!str null", "null"},
        {"!!null ~", "~"},
        {"&v ~", "~"},
        {"\"tab\\there\"", "tab\there"},
        {"|\n      two\n      lines", "two\nlines\n"},
        {"{version: x}", "<error>"},
        {"[a, b]", "<error>"},
    };
    for (const auto& [written, text] : cases) {
        const auto config = parse_config(
            feed_with_component("role: r\n    version: " + written + "\n    url: u\n    md5: m\n    size: 1"));
        // A failed parse becomes "<error>" so that one comparison serves both kinds of case; the
        // wording of this failure is checked in WrongShapesGiveTheReadersMessage.
        const std::string got = config ? config->componments.at(0).version : std::string("<error>");
        EXPECT_EQ(got, text) << "version: " << written;
    }
}

// The first value is null because nothing is written, yet the word null follows as the next key. A
// reader that looks for the literal after the colon must stop before that key, or the version
// would become "null".
TEST(FeedDocument, EmptyValueFollowedByAKeyNamedNullStaysEmpty)
{
    const auto config = parse_config("version:\nnull: 1\nfiles: []\ncomponments: []\n");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->version, "");
}

// The text belongs to the anchored scalar in another line. Reading at the place of the alias would
// find "*none" instead of NULL.
TEST(FeedDocument, AliasOfANullScalarKeepsItsLiteral)
{
    const auto config = parse_config("base: &none NULL\nversion: *none\nfiles: []\ncomponments: []\n");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->version, "NULL");
}

// The mark takes three bytes and each é two, so byte offsets and character counts disagree by the
// time the version is reached. Finding the literal ~ shows that the position is converted rightly,
// and that the carriage return is not taken into the text.
TEST(FeedDocument, LiteralsSurviveAByteOrderMarkAndCrLfLineEnds)
{
    const auto config =
        parse_config("\xEF\xBB\xBFtitle: \xC3\xA9t\xC3\xA9\r\nversion: ~\r\nfiles:\r\ncomponments:\r\n");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->version, "~");
    EXPECT_TRUE(config->files.empty());
}

// Sizes, unlike versions, are resolved by YAML's core schema and must then fit an unsigned 64-bit
// integer.
TEST(FeedDocument, SizesAreCoreSchemaIntegersThatFitSixtyFourBits)
{
    struct Case {
        std::string written;
        bool valid;
        std::uint64_t size;
    };
    // The largest accepted value is 2^64 - 1, and the next one fails in decimal and in
    // hexadecimal. A leading zero does not mean octal, so 007 is 7, whereas 0o17 is 1 * 8 + 7 =
    // 15. Quotes make a string, so '5' is refused although it looks like a number. Signs after a
    // prefix or doubled, as in 0x-1 and +-1, guard against a conversion routine that takes a sign
    // of its own.
    const Case cases[] = {
        {"0", true, 0},
        {"73400320", true, 73400320},
        {"+5", true, 5},
        {"007", true, 7},
        {"-0", true, 0},
        {"0x1F", true, 31},
        {"0o17", true, 15},
        {"!!int 12", true, 12},
        {"18446744073709551615", true, 18446744073709551615ULL},
        {"18446744073709551616", false, 0},
        {"0x10000000000000000", false, 0},
        {"-1", false, 0},
        {"2.5", false, 0},
        {"1e3", false, 0},
        {"big", false, 0},
        {"'5'", false, 0},
        {"\"5\"", false, 0},
        {"", false, 0},
        {"~", false, 0},
        {"0x", false, 0},
        {"0x-1", false, 0},
        {"+-1", false, 0},
        {"0b101", false, 0},
        {"1_000", false, 0},
        {"[1]", false, 0},
    };
    for (const auto& [written, valid, size] : cases) {
        const auto config =
            parse_config(feed_with_component("role: r\n    version: v\n    url: u\n    md5: m\n    size: " + written));
        // An ASSERT, because the branches below read the value or the error, and each exists in
        // one outcome only.
        ASSERT_EQ(config.has_value(), valid) << "size: " << written;
        if (valid) {
            EXPECT_EQ(config->componments.at(0).size, size) << "size: " << written;
        } else {
            EXPECT_NE(config.error().message().find("componments[0].size: expected an unsigned "
                                                    "64-bit integer"),
                      std::string::npos)
                << config.error().message();
        }
    }
}

// An empty value counts as an empty list, but a written ~ does not, so the two nulls have to be
// told apart here as well.
TEST(FeedDocument, ListsMustBeSequencesAndAnEmptyValueIsAnEmptyList)
{
    struct Case {
        std::string componments;
        std::string outcome;
    };
    const Case cases[] = {
        {"componments:\n", "0 components"},
        {"componments: []\n", "0 components"},
        {"componments: # none yet\n", "0 components"},
        {"componments: ~\n", "componments: expected a sequence, found `~` at line 3 column 14"},
        {"componments: none\n", "componments: expected a sequence, found `none` at line 3 column 14"},
        {"componments: {role: x}\n", "componments: expected a sequence, found a mapping at line 3 column 14"},
        {"componments: [plugin]\n", "componments[0]: expected a mapping, found `plugin` at line 3 column 15"},
    };
    for (const auto& [componments, outcome] : cases) {
        const auto config = parse_config("version: 1\nfiles: [{url: a, sha512: b, size: 1}]\n" + componments);
        const std::string got =
            config ? std::to_string(config->componments.size()) + " components" : config.error().message();
        EXPECT_EQ(got, outcome) << componments;
    }
}

// Keys are matched exactly, including case. A near miss such as components or SIZE counts as an
// unknown key and is skipped, so what the parser reports is the absence of the right one.
TEST(FeedDocument, MissingAndMisspeltKeysAreNamed)
{
    const std::string file = "files: [{url: a, sha512: b, size: 1}]\n";
    const std::string components = "componments: []\n";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {file + components, "missing field `version`"},
        {"version: 1\n" + components, "missing field `files`"},
        {"version: 1\n" + file, "missing field `componments`"},
        {"version: 1\n" + file + "components: []\n", "missing field `componments`"},
        {"Version: 1\n" + file + components, "missing field `version`"},
        {"version: 1\nfiles: [{url: a, size: 1}]\n" + components, "files[0]: missing field `sha512`"},
        {"version: 1\n" + file + "componments: [{role: r, version: v, url: u, size: 1}]\n",
         "componments[0]: missing field `md5`"},
        {"version: 1\n" + file + "componments: [{role: r, version: v, url: u, md5: m, SIZE: 1}]\n",
         "componments[0]: missing field `size`"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of(text), message) << text;
    }
}

TEST(FeedDocument, RepeatedKnownKeysFailAndRepeatedUnknownKeysAreSkipped)
{
    const std::string rest = "files: [{url: a, sha512: b, size: 1}]\ncomponments: []\n";
    EXPECT_EQ(error_of("version: 1\n" + rest + "version: 2\n"), "duplicate field `version` at line 4 column 1");
    EXPECT_EQ(error_of("version: 1\nfiles: [{url: a, sha512: b, size: 1, url: c}]\n"
                       "componments: []\n"),
              "files[0]: duplicate field `url` at line 2 column 38");
    EXPECT_EQ(error_of("version: 1\nnote: a\nnote: b\n" + rest), "<parsed>");
}

// One anchor feeds a text field and another an integer field, since the two are read by different
// rules. The text 5.0 must keep its zero through the alias. The anchor on the mapping has no alias
// and must simply not disturb the file entry.
TEST(FeedDocument, AnchorsAndAliasesAreFollowed)
{
    const auto config = parse_config(R"(version: &v 5.0
files:
  - &archive {url: app.zip, sha512: abc, size: 10}
componments:
  - role: plugin
    version: *v
    url: p.zip
    md5: ''
    size: &n 42
  - role: other
    version: *v
    url: o.zip
    md5: ''
    size: *n
)");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->componments.at(0).version, "5.0");
    EXPECT_EQ(config->componments.at(1).size, 42u);
}

TEST(FeedDocument, WrongShapesGiveTheReadersMessage)
{
    struct Case {
        std::string text;
        std::string message;
    };
    // An empty text and a lone comment hold no document, while "---" opens one whose root is
    // empty, hence the different message. The cases that start at a stray comma or continue after
    // a complete node make sure that trailing text is not silently dropped. Syntax errors carry a
    // position in the same form as the parser's own messages.
    const Case cases[] = {
        {"", "the feed holds no YAML document"},
        {"# only a comment\n", "the feed holds no YAML document"},
        {"---\n", "expected a mapping, found nothing at line 2 column 1"},
        {"- a\n- b\n", "expected a mapping, found a sequence at line 1 column 1"},
        {"just text\n", "expected a mapping, found `just text` at line 1 column 1"},
        {"a: 1\n---\nb: 2\n", "the feed holds more than one YAML document"},
        {",", "unexpected text that is no YAML node at line 1 column 1"},
        {"[a],\n", "unexpected text that is no YAML node at line 1 column 4"},
        {"version: 1\nfiles: []\ncomponments: []\n,\n", "end of map not found at line 4 column 1"},
        {"version: [1, 2\nfiles: []\n", "end of sequence flow not found at line 2 column 6"},
        {"version: 1\n  files: x\n", "illegal map value at line 2 column 8"},
        {"version: {a: b}\nfiles: []\ncomponments: []\n",
         "version: expected text, found a mapping at line 1 column 10"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of(text), message) << text;
    }
}

// A version directive and the start and end markers still make up one document, unlike the second
// "---" among the wrong shapes above.
TEST(FeedDocument, OneDocumentWithMarkersIsAccepted)
{
    EXPECT_EQ(error_of("%YAML 1.2\n---\nversion: 1\nfiles: []\ncomponments: []\n...\n"), "<parsed>");
}

// The signature keys hold a sequence and a mapping, so skipping has to work for values of any
// shape and not just scalars. The last line is a comment to YAML and leaves no trace in the
// Config.
TEST(FeedDocument, OlderFeedsFileSignaturesAndTheFeedSignatureLineAreSkipped)
{
    const auto config = parse_config(
        "version: 1\nfiles: [{url: a, sha512: b, size: 1, signature: [s]}]\n"
        "componments: [{role: r, version: v, url: u, md5: m, size: 2, signature: {}}]\n"
        "# signature: c2ln\n");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->files[0], (FileEntry{"a", "b", 1}));
    EXPECT_EQ(config->componments[0], (Component{"r", "v", "u", "m", 2}));
}

TEST(FeedDocument, PiecesAreOptionalComeTogetherAndAreCheckedHashes)
{
    const std::string hash(64, 'a');
    // Nine bytes in pieces of four make 4 + 4 + 1, hence three hashes. Two of them are equal,
    // which is allowed: their order counts, and repeats are kept.
    const auto parsed =
        parse_config(feed_with_component("{role: r, version: v, url: u, md5: m, size: 9, pieceSize: 4, "
                                         "pieces: [" +
                                         hash + ", " + std::string(64, '0') + ", " + hash + "]}"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->componments[0].pieces, (parser::Pieces{4, {hash, std::string(64, '0'), hash}}));
    EXPECT_FALSE(parsed->files[0].pieces.given());

    // The flow mapping is left open here, and each case closes it with its own fields and brace.
    const std::string base = "{role: r, version: v, url: u, md5: m, size: 9, ";
    const struct {
        std::string fields;
        std::string error;
    } cases[] = {
        {"pieceSize: 4}", "componments[0]: `pieceSize` and `pieces` come together"},
        {"pieces: []}", "componments[0]: `pieceSize` and `pieces` come together"},
        {"pieceSize: 0, pieces: []}", "componments[0].pieceSize: expected a piece size above 0 at line 5 column"},
        {"pieceSize: 4, pieces: abc}", "componments[0].pieces: expected a sequence, found `abc`"},
        {"pieceSize: 4, pieces: [" + std::string(63, 'a') + "]}",
         "componments[0].pieces[0]: expected a SHA-256 in 64 lower-case hexadecimal digits"},
        {"pieceSize: 4, pieces: [" + std::string(64, 'A') + "]}",
         "componments[0].pieces[0]: expected a SHA-256 in 64 lower-case hexadecimal digits"},
        {"pieceSize: 4, pieces: [[a]]}", "componments[0].pieces[0]: expected text, found a sequence"},
    };
    for (const auto& test : cases) {
        // The messages go on with a position that these cases leave out, so only the start is
        // compared.
        EXPECT_TRUE(error_of(feed_with_component(base + test.fields)).starts_with(test.error))
            << test.fields << "\n"
            << error_of(feed_with_component(base + test.fields));
    }
}
