/*
 * Checks the JSON manifest that describes a bundle as directories, files and symbolic links, with
 * optional packs and patches. Valid manifests are written, parsed and compared with the original.
 * Damaged ones are built as text from a small valid frame with one part swapped, and the parser
 * must refuse them with a message that names the entry. Separate tests cover the choice of
 * compression window and the way a feed's reference to its manifest passes through parse_config
 * and normalize_config.
 */
#include "parser/tree_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parser/config.hpp"
#include "parser/normalize.hpp"

namespace {

using parser::TreeEntry;
using parser::TreeManifest;

// Satisfies the rule for digests, 64 lower-case hexadecimal digits, without being the hash of
// anything.
const std::string hash(64, 'a');

// Folders come before what they hold, as the parser requires. Mode 04755 checks that the
// set-user-ID bit survives. Both links use ".." and still end inside: "../../Contents" in
// Contents/MacOS climbs to the bundle's root, then goes back down into Contents.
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

TEST(TreeManifest, ReadsBackPatchesAndPacks)
{
    TreeManifest manifest = sample();
    manifest.patches = "tonemill-1.2.1.patches/";
    manifest.packs = {{"tonemill-1.2.1.packs/0.pack", 100}};
    // The file's 61 stored bytes at offset 39 end at 100, exactly the size of the pack, so this is
    // the last offset that is still valid.
    manifest.entries[2].packed = parser::PackSlot{0, 39};
    // One patch lies in the pack, 12 bytes at offset 0, and the other has no slot, so both forms
    // have to survive the round trip.
    manifest.entries[2].patches = {{std::string(64, 'b'), 1 << 20, 12, parser::PackSlot{0, 0}},
                                   {std::string(64, 'c'), 5, 80, std::nullopt}};
    const auto read = parser::parse_tree_manifest(parser::write_tree_manifest(manifest));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, manifest);
}

TEST(TreeManifest, RefusesPatchesAndPackSlotsThatAreNotWhatTheySay)
{
    // The keys go after the closing quote of sha256, so a non-empty argument must start with a
    // comma. Mode 420 is 0644 in decimal, since JSON has no octal numbers.
    const auto with_file = [](const std::string& keys) {
        return R"({"format":1,"objects":"o/","packs":[{"name":"p/0.pack","size":100}],"entries":[)"
               R"({"path":"x","type":"file","mode":420,"size":1,"stored":10,"sha256":")" +
               hash + "\"" + keys + "}]}";
    };
    const std::string other(64, 'b');
    const struct {
        std::string text;
        // Compared as a prefix, so a row may stop before the part of the message it does not care
        // about.
        std::string error;
    } cases[] = {
        {with_file(R"(,"pack":1,"offset":0)"), "entries[0]: `pack` 1 is not one of the 1 packs"},
        {with_file(R"(,"pack":0,"offset":91)"), "entries[0]: its 10 bytes at 91 lie outside the pack"},
        {with_file(R"(,"pack":0,"offset":18446744073709551615)"), "entries[0]: its 10 bytes at"},
        {with_file(R"(,"pack":0)"), "entries[0]: missing `offset`"},
        {with_file(R"(,"patches":{})"), "entries[0]: `patches` is not a list"},
        {with_file(R"(,"patches":[{"from":"B","fromSize":1,"stored":1}])"),
         "entries[0].patches[0]: `from` is not 64 lower-case hexadecimal digits"},
        {with_file(R"(,"patches":[{"from":")" + other + R"(","stored":1}])"),
         "entries[0].patches[0]: missing `fromSize`"},
        {with_file(R"(,"patches":[{"from":")" + other + R"(","fromSize":1,"stored":200,"pack":0,"offset":0}])"),
         "entries[0].patches[0]: its 200 bytes at 0 lie outside the pack"},
    };
    // With 10 stored bytes in a pack of 100, offset 90 would be the last to fit, and 91 ends at
    // 101. Offset 18446744073709551615 is the largest 64-bit value: adding 10 would wrap to 9 and
    // look as if it fitted, so the bounds check must not rely on that sum.
    for (const auto& test : cases) {
        const auto read = parser::parse_tree_manifest(test.text);
        ASSERT_FALSE(read) << test.text;
        EXPECT_TRUE(read.error().message().starts_with(test.error)) << test.text << "\n" << read.error().message();
    }
}

TEST(TreeManifest, RefusesLinksThatLeaveTheBundleTogether)
{
    // Lists Contents and Contents/A first, because each link's folder has to be in the manifest
    // before the link.
    const auto with_links = [](const std::string& links) {
        return std::string(
                   R"({"format":1,"objects":"o/","entries":[{"path":"Contents","type":"directory","mode":493},)") +
               R"({"path":"Contents/A","type":"directory","mode":493},)" + links + "]}";
    };
    const struct {
        std::string links;
        // In the first row "up" leads to the bundle's root, so "up/Contents/up/.." reaches the
        // root a second time and then steps above it. The third row is a loop that never arrives
        // anywhere and is refused with the same message. In the last row "cur" is its own folder,
        // so any number of them stays in Contents/A, and "../A" returns there.
        bool accepted;
    } cases[] = {
        // Each stays inside by its text; followed, the second climbs out through the first.
        {R"({"path":"Contents/up","type":"symlink","target":".."},)"
         R"({"path":"Contents/out","type":"symlink","target":"up/Contents/up/.."})",
         false},
        {R"({"path":"Contents/A/up","type":"symlink","target":"../.."},)"
         R"({"path":"Contents/A/x","type":"symlink","target":"up/Contents/A/up/Contents/../.."})",
         false},
        {R"({"path":"Contents/a","type":"symlink","target":"b"},{"path":"Contents/b","type":"symlink","target":"a"})",
         false},
        {R"({"path":"Contents/up","type":"symlink","target":".."},)"
         R"({"path":"Contents/in","type":"symlink","target":"up/Contents/A"})",
         true},
        {R"({"path":"Contents/A/cur","type":"symlink","target":"."},)"
         R"({"path":"Contents/A/deep","type":"symlink","target":"cur/cur/cur/../A"})",
         true},
    };
    for (const auto& test : cases) {
        const auto read = parser::parse_tree_manifest(with_links(test.links));
        EXPECT_EQ(read.has_value(), test.accepted) << test.links;
        // The expectation above does not end the test, so a link accepted by mistake gets this
        // far; testing read again keeps error() from being called on a value.
        if (!test.accepted && !read) {
            EXPECT_NE(read.error().message().find("leads outside the bundle through other links"), std::string::npos)
                << read.error().message();
        }
    }
}

TEST(TreeManifest, TheWindowCoversTheReferenceAndTheContent)
{
    // A 43 MiB file patched against its 43 MiB predecessor needs 128 MiB, beyond zstd's default.
    const struct {
        std::uint64_t reference;
        std::uint64_t size;
        // The result is the power of two that covers both sizes together, held between 10 and 31.
        // 1024 bytes fit 2^10 and 1025 need 2^11. The two 43 MiB files add up to 86 MiB, more than
        // 2^26 (64 MiB), hence 27. 6 GiB would need 33 and is cut to 31.
        int log;
    } cases[] = {{0, 0, 10}, {0, 1024, 10}, {0, 1025, 11}, {43u << 20, 43u << 20, 27}, {0, 3ull << 31, 31}};
    for (const auto& test : cases) {
        EXPECT_EQ(parser::window_log_for(test.reference, test.size), test.log) << test.reference << "+" << test.size;
    }
}

TEST(TreeManifest, RefusesWhatCouldLeaveTheBundleOrIsNotWhatItSays)
{
    // Contents is always entry 0, so the entry under test is reported as entries[1].
    const auto with_entry = [](const std::string& entry) {
        return R"({"format":1,"objects":"o/","entries":[{"path":"Contents","type":"directory","mode":493},)" + entry +
               "]}";
    };
    // Holds the keys of a valid file without path or closing brace; each row adds those, so only
    // its path can be wrong.
    const std::string file = R"("type":"file","mode":420,"size":1,"stored":1,"sha256":")" + hash + "\"";
    const struct {
        std::string text;
        // Paths must be relative, without ".." or empty parts, listed once, and come after their
        // folder. From Contents, "../../etc" climbs one level above the bundle. The mode 65535 is
        // reported in octal, as 177777.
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
    // The digests are short dummies: neither parsing nor normalizing checks their form here.
    const std::string feed =
        "version: '1'\n"
        "files:\n"
        "  - {url: files/a.7z, sha512: abc, size: 1, treeUrl: files/a.tree.json, treeSha512: def}\n"
        "componments: []\n";
    const auto config = parser::parse_config(feed);
    ASSERT_TRUE(config) << config.error().message();
    // Parsing keeps the address as the feed wrote it; it becomes absolute only in
    // normalize_config.
    EXPECT_EQ(config->files[0].tree, (parser::TreeRef{"files/a.tree.json", "def"}));
    const auto normalized = parser::normalize_config(*config, "https://cdn.test/feeds/latest-mac.yml", "");
    ASSERT_TRUE(normalized) << normalized.error().message();
    // The tree reference moves with the first file into the appended installer component, resolved
    // against the feed's folder like the archive's address. The digest is copied unchanged.
    EXPECT_EQ(normalized->componments.back().tree.url, "https://cdn.test/feeds/files/a.tree.json");
    EXPECT_EQ(normalized->componments.back().tree.sha512, "def");

    // One key without the other is already refused by the parser, so later code does not meet a
    // manifest address without its digest.
    const auto alone = parser::parse_config(
        "version: '1'\nfiles:\n  - {url: a, sha512: b, size: 1, treeUrl: t}\n"
        "componments: []\n");
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), "files[0]: `treeUrl` and `treeSha512` come together");
    // An empty treeUrl counts as present but wrong, so it gets its own message instead of passing
    // for a feed without a tree.
    const auto empty = parser::parse_config(
        "version: '1'\nfiles:\n  - {url: a, sha512: b, size: 1, treeUrl: '', "
        "treeSha512: x}\ncomponments: []\n");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message().starts_with("files[0].treeUrl: expected the tree manifest's URL"));
}

} // namespace
