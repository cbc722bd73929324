// What a feed must keep before anything is downloaded, and where its signature line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "parser/config.hpp"
#include "parser/release_rules.hpp"
#include "parser/signed_feed.hpp"

namespace {

using parser::Component;
using parser::Config;

// Has the length of a base64 SHA-512, which the digest check tells apart from a 32-character MD5.
const std::string sha512(88, 'S');

// Everything but the roles is valid here: one archive with a digest and a size, and for each role
// a component with its own address. A refusal can then come only from what a test varies.
Config feed_with_roles(const std::vector<std::string>& roles)
{
    Config config{"1.0", {{"https://cdn.test/app.7z", sha512, 10}}, {}};
    for (const auto& role : roles) {
        config.componments.push_back(Component{role, "1", "https://cdn.test/" + role + ".zip", sha512, 5});
    }
    return config;
}

// Turns success into the text "<accepted>", so that accepted and refused rows can share one string
// comparison.
std::string roles_error(const std::vector<std::string>& roles)
{
    const auto checked = parser::check_roles(feed_with_roles(roles));
    return checked ? "<accepted>" : checked.error().message();
}

TEST(ReleaseRules, RolesThatCouldShadowTheArchiveOrEachOtherAreRefusedByName)
{
    const std::string rule =
        "is not allowed: a role is made of letters, digits, \".\", \"_\" and \"-\" and does not "
        "start with \".\"";
    struct Case {
        std::vector<std::string> roles;
        std::string message;
    };
    // Roles are compared without regard to case: "Installer" is refused like "installer", and
    // "Effects" repeats "effects", with the message quoting the later spelling. A dot is fine
    // inside a name but not at its start. The bytes c3 a9 are an accented letter in UTF-8, so
    // "letters" means ASCII letters only. An empty role breaks the same rule, while an empty list
    // of roles is accepted.
    for (const auto& [roles, message] : std::vector<Case>{
             {{}, "<accepted>"},
             {{"effects", "fonts.v2", "node_modules", "A-b_c.9"}, "<accepted>"},
             {{"effects", "installer"},
              "the feed lists a component with the role \"installer\", which is the product archive's"},
             {{"Installer"}, "the feed lists a component with the role \"Installer\", which is the product archive's"},
             {{"effects", "fonts", "Effects"}, "the feed lists the component role \"Effects\" twice"},
             {{"../effects"}, "the feed's component role \"../effects\" " + rule},
             {{".hidden"}, "the feed's component role \".hidden\" " + rule},
             {{"a/b"}, "the feed's component role \"a/b\" " + rule},
             {{"with space"}, "the feed's component role \"with space\" " + rule},
             {{""}, "the feed's component role \"\" " + rule},
             {{"caf\xc3\xa9"}, "the feed's component role \"caf\xc3\xa9\" " + rule},
         }) {
        EXPECT_EQ(roles_error(roles), message) << fmt::format("{}", fmt::join(roles, ","));
    }
}

TEST(ReleaseRules, AFeedCannotExpandIntoMoreThan64Downloads)
{
    std::vector<std::string> roles;
    // Fills the list exactly to the limit, c0 to c63. The archive in files is counted apart, so 64
    // components and 1 file still pass, and the next component is the first to fail.
    for (std::size_t index = 0; index < parser::max_feed_entries; ++index) {
        roles.push_back(fmt::format("c{}", index));
    }
    EXPECT_EQ(roles_error(roles), "<accepted>");
    roles.push_back("one-more");
    // The limit is written out as 64 here, so changing max_feed_entries means changing this text
    // too.
    EXPECT_EQ(roles_error(roles), "the feed lists 1 files and 65 components; at most 64 of each are allowed");
}

TEST(ReleaseRules, ASignedFeedNeedsASha512AndASizeForEveryFile)
{
    struct Case {
        std::string name;
        std::string md5;
        std::uint64_t size;
        std::string url;
        std::string signed_message;
        std::string unsigned_message;
    };
    // The braces are filled in per row. The string is not a compile-time constant, so each use has
    // to wrap it in fmt::runtime.
    const std::string no_sha =
        "the signed feed gives effects no SHA-512 digest ({}); a signed release needs one for "
        "every file";
    // Each row has two expected outcomes because the signed rules are stricter. Unsigned, a
    // missing digest is refused only when the address is not https; an MD5 or a size of 0 passes.
    // Signed, each of these is refused, and https does not make up for a missing SHA-512.
    for (const auto& [name, md5, size, url, signed_message, unsigned_message] : std::vector<Case>{
             {"sha512 over https", sha512, 5, "https://cdn.test/e.zip", "<accepted>", "<accepted>"},
             {"sha512 over http", sha512, 5, "http://cdn.test/e.zip", "<accepted>", "<accepted>"},
             {"md5", std::string(32, 'a'), 5, "https://cdn.test/e.zip",
              fmt::format(fmt::runtime(no_sha), "an MD5 only"), "<accepted>"},
             {"no digest over https", "", 5, "https://cdn.test/e.zip", fmt::format(fmt::runtime(no_sha), "no digest"),
              "<accepted>"},
             {"no digest over http", "", 5, "http://cdn.test/e.zip", fmt::format(fmt::runtime(no_sha), "no digest"),
              "the feed gives effects no digest, and its address http://cdn.test/e.zip is not https: the file could "
              "not be checked"},
             {"size 0", sha512, 0, "https://cdn.test/e.zip", "the signed feed gives effects the size 0", "<accepted>"},
         }) {
        Config config = feed_with_roles({"effects"});
        // The md5 field carries whichever digest the feed gave, SHA-512 included.
        config.componments[0].md5 = md5;
        config.componments[0].size = size;
        config.componments[0].url = url;
        // The same config is checked both ways, so a row that differs in its outcome differs only
        // because of the signature.
        for (const bool signed_release : {true, false}) {
            const auto checked = parser::check_digests(config, signed_release);
            EXPECT_EQ(checked ? "<accepted>" : checked.error().message(),
                      signed_release ? signed_message : unsigned_message)
                << name << (signed_release ? " (signed)" : " (unsigned)");
        }
    }
}

TEST(SignedFeed, OnlyTheLastLineCarriesTheSignatureAndItCoversEverythingBefore)
{
    struct Case {
        std::string body;
        std::string document;
        std::string signature;
    };
    // The document keeps its bytes exactly, including "\r\n", because the signature is computed
    // over them; the line ending after the signature itself is stripped and may be absent. A feed
    // that is nothing but a signature line gives an empty document. The marker must match to the
    // space, so "#signature:" is an ordinary comment.
    for (const auto& [body, document, signature] : std::vector<Case>{
             {"version: 1\n# signature: c2ln\n", "version: 1\n", "c2ln"},
             {"version: 1\n# signature: c2ln", "version: 1\n", "c2ln"},
             {"version: 1\r\n# signature: c2ln\r\n", "version: 1\r\n", "c2ln"},
             {"# signature: c2ln\n", "", "c2ln"},
             {"version: 1\n", "version: 1\n", ""},
             {"", "", ""},
             // Not the last line: a comment like any other, and the feed is unsigned.
             {"# signature: c2ln\nversion: 1\n", "# signature: c2ln\nversion: 1\n", ""},
             {"version: 1\n#signature: c2ln\n", "version: 1\n#signature: c2ln\n", ""},
         }) {
        const auto split = parser::split_signed_feed(body);
        EXPECT_EQ(split.document, document) << body;
        EXPECT_EQ(split.signature, signature) << body;
    }
    // Joining is the inverse of splitting: this result is the body of the first row above.
    const std::string joined = parser::append_feed_signature("version: 1\n", "c2ln");
    EXPECT_EQ(joined, "version: 1\n# signature: c2ln\n");
}

} // namespace
