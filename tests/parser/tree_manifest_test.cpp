#include "parser/tree_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parser/config.hpp"
#include "parser/normalize.hpp"

namespace {

using parser::TreeEntry;
using parser::TreeManifest;

const std::string hash(64, 'a');

TreeManifest sample()
{
    return {"tonemill-1.2.1.objects/",
            {
                {"Contents", TreeEntry::Type::Directory, 0755},
                {"Contents/MacOS", TreeEntry::Type::Directory, 0700},
                {"Contents/MacOS/tonemill", TreeEntry::Type::File, 04755, 70, hash, 61},
                {"Contents/Current", TreeEntry::Type::Symlink, 0, 0, "", 0, "MacOS/../MacOS"},
                {"Contents/MacOS/up", TreeEntry::Type::Symlink, 0, 0, "", 0, "../../Contents"},
            }};
}

TEST(TreeManifest, ReadsBackWhatItWrites)
{
    const auto read = parser::parse_tree_manifest(parser::write_tree_manifest(sample()));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, sample());
}

TEST(TreeManifest, RefusesWhatCouldLeaveTheBundleOrIsNotWhatItSays)
{
    const auto with_entry = [](const std::string& entry) {
        return R"({"format":1,"objects":"o/","entries":[{"path":"Contents","type":"directory","mode":493},)" + entry +
               "]}";
    };
    const std::string file = R"("type":"file","mode":420,"size":1,"stored":1,"sha256":")" + hash + "\"";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"not json", "the tree manifest is not a JSON object"},
        {R"({"format":2,"objects":"o/","entries":[]})", "the tree manifest has format 2; this installer reads 1"},
        {R"({"format":1,"objects":"o/"})", "the tree manifest has no list of `entries`"},
        {with_entry(R"({"path":"Contents/../../x",)" + file + "}"), "entries[1]: the path \"Contents/../../x\" is not"},
        {with_entry(R"({"path":"/etc/x",)" + file + "}"), "entries[1]: the path \"/etc/x\" is not"},
        {with_entry(R"({"path":"Contents//x",)" + file + "}"), "entries[1]: the path \"Contents//x\" is not"},
        {with_entry(R"({"path":"Contents",)" + file + "}"), "entries[1]: \"Contents\" is listed twice"},
        {with_entry(R"({"path":"Other/x",)" + file + "}"), "entries[1]: the folder of \"Other/x\" is not listed"},
        {with_entry(R"({"path":"Contents/l","type":"symlink","target":"../../etc"})"),
         "entries[1]: the link \"Contents/l\" points outside the bundle"},
        {with_entry(R"({"path":"Contents/l","type":"symlink","target":"/etc"})"),
         "entries[1]: the link \"Contents/l\" points outside the bundle"},
        {with_entry(R"({"path":"Contents/x","type":"file","mode":65535,"size":1,"stored":1,"sha256":")" + hash + "\"}"),
         "entries[1]: the mode 177777 is more than permission bits"},
        {with_entry(R"({"path":"Contents/x","type":"file","mode":420,"size":1,"stored":1,"sha256":"ABC"})"),
         "entries[1]: `sha256` is not 64 lower-case hexadecimal digits"},
        {with_entry(R"({"path":"Contents/x","type":"fifo","mode":420})"), "entries[1]: unknown type \"fifo\""},
        {with_entry(R"({"path":"Contents/x","type":"file","mode":420,"sha256":")" + hash + "\"}"),
         "entries[1]: missing `size`"},
        {with_entry(R"({"path":1,"type":"file"})"), "entries[1]: `path` has the wrong type"},
    };
    for (const auto& test : cases) {
        const auto read = parser::parse_tree_manifest(test.text);
        ASSERT_FALSE(read) << test.text;
        EXPECT_TRUE(read.error().message().starts_with(test.error)) << test.text << "\n" << read.error().message();
    }
}

TEST(FeedTree, TheArchivesTreeKeysComeTogetherAndResolveLikeItsUrl)
{
    const std::string feed =
        "version: '1'\n"
        "files:\n"
        "  - {url: files/a.7z, sha512: abc, size: 1, treeUrl: files/a.tree.json, treeSha512: def}\n"
        "componments: []\n";
    const auto config = parser::parse_config(feed);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->files[0].tree, (parser::TreeRef{"files/a.tree.json", "def"}));
    const auto normalized = parser::normalize_config(*config, "https://cdn.test/feeds/latest-mac.yml", "");
    ASSERT_TRUE(normalized) << normalized.error().message();
    EXPECT_EQ(normalized->componments.back().tree.url, "https://cdn.test/feeds/files/a.tree.json");
    EXPECT_EQ(normalized->componments.back().tree.sha512, "def");

    const auto alone = parser::parse_config(
        "version: '1'\nfiles:\n  - {url: a, sha512: b, size: 1, treeUrl: t}\n"
        "componments: []\n");
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), "files[0]: `treeUrl` and `treeSha512` come together");
    const auto empty = parser::parse_config(
        "version: '1'\nfiles:\n  - {url: a, sha512: b, size: 1, treeUrl: '', "
        "treeSha512: x}\ncomponments: []\n");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message().starts_with("files[0].treeUrl: expected the tree manifest's URL"));
}

} // namespace
