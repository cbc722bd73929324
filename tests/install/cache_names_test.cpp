/*
 * Checks how a download's role and URL become a file name in the cache, first for single entries
 * and then for a whole list. The list test adds that clashing names get numbers and that repeated
 * calls agree.
 */
#include "install/cache_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only the role and the URL vary between cases; the other fields have fixed values.
parser::Component entry(std::string role, std::string url)
{
    return {std::move(role), "1.0", std::move(url), "", 1};
}

struct NameCase {
    std::string role;
    std::string url;
    std::string name;
};

class CacheFileName : public testing::TestWithParam<NameCase> {};

TEST_P(CacheFileName, IsTheRoleAndTheURLsFileNameInSafeCharacters)
{
    EXPECT_EQ(installer::cache_file_name(entry(GetParam().role, GetParam().url)), GetParam().name);
}

// Letters become lower case, unsafe characters turn into "_", and leading punctuation is dropped
// from both parts. Percent escapes are not decoded: "%2A%3F[1].zip" becomes "2a_3f_1_.zip". An
// empty role is replaced by "entry", and a URL without a file name leaves the role alone.
INSTANTIATE_TEST_SUITE_P(
    Names, CacheFileName,
    testing::Values(NameCase{"installer", "https://h.example/files/Tonemill-1.2.0.7z?t=1.2.0",
                             "installer-tonemill-1.2.0.7z"},
                    NameCase{"Effects", "https://h.example/a/PKG.zip#top", "effects-pkg.zip"},
                    // Wildcards, switches and separators never reach a file name.
                    NameCase{"-r*?[x]", "https://h.example/a/%2A%3F[1].zip", "r___x_-2a_3f_1_.zip"},
                    NameCase{"@list", "https://h.example/a/-x.zip", "list-x.zip"},
                    NameCase{"a/../b", "https://h.example/a/caf%C3%A9.zip", "a_.._b-caf_c3_a9.zip"},
                    NameCase{"", "https://h.example/a/..zip", "entry-zip"},
                    NameCase{"plugin", "https://h.example/a/", "plugin"}, NameCase{"plugin", "not a url", "plugin"}));

TEST(CacheFileNames, EveryEntryGetsAFileOfItsOwnAndTheSameOneOnTheNextRun)
{
    const std::vector<parser::Component> entries = {
        entry("effects", "https://h.example/a/pkg.zip"),     entry("extras", "https://h.example/b/PKG.zip"),
        entry("effects", "https://other.example/c/Pkg.zip"), entry("effects", "https://h.example/pkg.zip"),
        entry("effects", "https://h.example/pkg-2.zip"),     entry("installer", "https://h.example/app.7z"),
    };

    const auto names = installer::cache_file_names(entries);

    // The third and fourth entries clash with the first and get -2 and -3. The fifth is itself
    // called "pkg-2.zip", which is taken by then, so it becomes "effects-pkg-2-2.zip".
    EXPECT_EQ(names, (std::vector<std::string>{"effects-pkg.zip", "extras-pkg.zip", "effects-pkg-2.zip",
                                               "effects-pkg-3.zip", "effects-pkg-2-2.zip", "installer-app.7z"}));
    EXPECT_EQ(installer::cache_file_names(entries), names);
}

} // namespace
