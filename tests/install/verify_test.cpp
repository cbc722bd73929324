/*
 * Tests the comparison of an installed bundle with its tree manifest, and the release description
 * that is kept on disk for later checks. The tree tests build a small bundle, describe it, damage
 * it and compare the reported differences; the manifest has to be taken before the damage, since
 * `describe` records whatever it finds. The release tests follow a chain: the signed feed names
 * the SHA-512 of the manifest, and the manifest names the contents of the files. Breaking a link
 * of that chain must make loading fail.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/temp_dir.hpp"
#include "install/installed_release.hpp"
#include "install/verify.hpp"
#include "support/sha256.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using installer::TreeDifference;
using parser::TreeEntry;

void write(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the mode changes.
    std::ofstream(path, std::ios::binary) << text;
    // Set outright, because the mode of a newly created file depends on the umask, and modes are
    // part of what is compared.
    fs::permissions(path, mode);
}

std::string read(const fs::path& path)
{
    std::ifstream input(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// The manifest of the tree at `root` as it is, parents first, as a maker would publish it.
parser::TreeManifest describe(const fs::path& root)
{
    parser::TreeManifest manifest{.objects = "objects/"};
    std::vector<fs::path> paths;
    // The iterator does not follow links to folders, so Versions/Current is listed as a link and
    // the contents of A do not appear a second time beneath it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(entry.path());
    }
    // The iterator promises no order. Sorted paths put a folder before everything inside it.
    std::ranges::sort(paths);
    for (const auto& path : paths) {
        // lstat describes the link itself; stat would follow it and record Versions/Current as a
        // folder.
        struct stat status{};
        ::lstat(path.c_str(), &status);
        // The mask keeps the permission bits with set-id and sticky, and drops the file type,
        // which goes into `type` instead.
        TreeEntry entry{.path = path.lexically_relative(root).generic_string(),
                        .mode = static_cast<std::uint32_t>(status.st_mode & 07777)};
        if (S_ISLNK(status.st_mode)) {
            entry.type = TreeEntry::Type::Symlink;
            // The permission bits of a link differ between systems, so the manifest holds a fixed
            // 0 for them.
            entry.mode = 0;
            entry.target = fs::read_symlink(path).string();
        } else if (S_ISDIR(status.st_mode)) {
            entry.type = TreeEntry::Type::Directory;
        } else {
            const std::string content = read(path);
            entry.size = content.size();
            entry.sha256 = support::to_hex(support::Sha256::of(content));
            entry.stored = content.size();
        }
        manifest.entries.push_back(std::move(entry));
    }
    return manifest;
}

// A small bundle with what real ones have: an executable, a link, localisation folders.
void make_bundle(const fs::path& bundle)
{
    // This text is 21 bytes long, a number the "shorter file" case expects in its message.
    write(bundle / "Contents/Info.plist", "<plist>1.2.1</plist>\n");
    write(bundle / "Contents/MacOS/app", "#!/bin/sh\necho app\n", fs::perms(0755));
    write(bundle / "Contents/Resources/de.lproj/Main.strings", "\"Open\" = \"Öffnen\";\n");
    write(bundle / "Contents/Resources/de.lproj/Menu.strings", "\"Quit\" = \"Beenden\";\n");
    write(bundle / "Contents/Resources/fr.lproj/Main.strings", "\"Open\" = \"Ouvrir\";\n");
    write(bundle / "Contents/Resources/samples.bin", std::string(300000, 's'));
    fs::create_directories(bundle / "Contents/Frameworks/Engine.framework/Versions/A");
    write(bundle / "Contents/Frameworks/Engine.framework/Versions/A/Engine", "engine\n");
    // The target is relative to the folder of the link, so it still resolves wherever the bundle
    // is placed.
    fs::create_directory_symlink("A", bundle / "Contents/Frameworks/Engine.framework/Versions/Current");
}

// `damage` runs on the bundle after its manifest was taken. `expected` is compared as a list, so
// the order of the differences counts too.
struct DamageCase {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::vector<TreeDifference> expected;
};

TEST(VerifyTree, EachDamageIsNamedByItsPathAndNothingElse)
{
    // A folder that is missing, added or of the wrong kind is reported once, by its own path:
    // de.lproj holds two files, yet removing it gives one difference, and the file inside the
    // added it.lproj is not named either.
    const std::vector<DamageCase> cases = {
        {"whole", [](const fs::path&) {}, {}},
        {"flipped byte",
         [](const fs::path& bundle) {
             // Opened for reading as well as writing, since writing alone would empty the file.
             // One 's' in the middle becomes a 't' and the size stays 300000, so only the content
             // can give it away.
             std::fstream file(bundle / "Contents/Resources/samples.bin",
                               std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(150000);
             file.put('t');
         },
         {{"Contents/Resources/samples.bin", "differs in content"}}},
        {"shorter file",
         [](const fs::path& bundle) { fs::resize_file(bundle / "Contents/Info.plist", 3); },
         {{"Contents/Info.plist", "has 3 bytes, not 21"}}},
        {"deleted file",
         [](const fs::path& bundle) { fs::remove(bundle / "Contents/MacOS/app"); },
         {{"Contents/MacOS/app", "missing"}}},
        {"removed localisation folder",
         [](const fs::path& bundle) { fs::remove_all(bundle / "Contents/Resources/de.lproj"); },
         {{"Contents/Resources/de.lproj", "missing"}}},
        {"extra file",
         [](const fs::path& bundle) { write(bundle / "Contents/Resources/notes.txt", "mine"); },
         {{"Contents/Resources/notes.txt", "is not part of the release"}}},
        {"extra folder with contents",
         [](const fs::path& bundle) { write(bundle / "Contents/Resources/it.lproj/Main.strings", "x"); },
         {{"Contents/Resources/it.lproj", "is not part of the release"}}},
        {"changed mode",
         [](const fs::path& bundle) { fs::permissions(bundle / "Contents/MacOS/app", fs::perms(0700)); },
         {{"Contents/MacOS/app", "has mode 700, not 755"}}},
        {"retargeted link",
         [](const fs::path& bundle) {
             // The old link has to go first, as creating one over an existing name fails. There is
             // no folder B; the text of the target is what gets compared.
             const auto link = bundle / "Contents/Frameworks/Engine.framework/Versions/Current";
             fs::remove(link);
             fs::create_directory_symlink("B", link);
         },
         {{"Contents/Frameworks/Engine.framework/Versions/Current", "links to B, not A"}}},
        {"file replaced by a link to a file of the same content",
         [](const fs::path& bundle) {
             // The same text is copied to the top of the bundle and linked from the old place,
             // three folders up from fr.lproj. Reading through the link gives the right content,
             // so only a check that does not follow links notices. The copy then counts as an
             // extra file.
             const auto strings = bundle / "Contents/Resources/fr.lproj/Main.strings";
             write(bundle / "elsewhere.strings", read(strings));
             fs::remove(strings);
             fs::create_symlink("../../../elsewhere.strings", strings);
         },
         {{"Contents/Resources/fr.lproj/Main.strings", "is not a file"},
          {"elsewhere.strings", "is not part of the release"}}},
        {"folder replaced by a file",
         [](const fs::path& bundle) {
             // The path exists again, but as a file. The two files once inside it are not reported
             // separately.
             fs::remove_all(bundle / "Contents/Resources/de.lproj");
             write(bundle / "Contents/Resources/de.lproj", "flat");
         },
         {{"Contents/Resources/de.lproj", "is not a folder"}}},
        {"app gone", [](const fs::path& bundle) { fs::remove_all(bundle); }, {{".", "the app is not installed"}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test_files::TempDir temp;
        const fs::path bundle = temp.path() / "Product.app";
        make_bundle(bundle);
        const auto manifest = describe(bundle);
        test.damage(bundle);
        const auto check = installer::check_installed_tree(bundle, manifest);
        EXPECT_EQ(check.differences, test.expected);
        // `whole()` has to agree with the list: true exactly when no difference was found.
        EXPECT_EQ(check.whole(), test.expected.empty());
    }
}

TEST(VerifyTree, ReadsEveryContentOfAWholeBundle)
{
    test_files::TempDir temp;
    const fs::path bundle = temp.path() / "Product.app";
    make_bundle(bundle);
    const auto check = installer::check_installed_tree(bundle, describe(bundle));
    EXPECT_TRUE(check.whole());
    // Seven regular files; the folders and the link are not counted.
    EXPECT_EQ(check.files, 7u);
    // samples.bin alone has 300000 bytes, and the small files take the sum above that.
    EXPECT_GT(check.bytes, 300000u);
}

std::string sha512_base64(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr);
    // The digest is raw bytes and may contain zeros, so its end comes from `length`, 64 for
    // SHA-512, and not from a terminator.
    return util::encode_base64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// A trust whose "signature" is a last line holding the SHA-256 of what comes before it: enough to
// tell an edited feed from the one signed, without a key.
parser::FeedTrust digest_trust()
{
    return {[](std::string_view body) -> support::Result<void> {
        // The last marker is taken, and the 10 added below is its length. The search result is
        // tested first, so the offset is never computed from a failed search. The rest must equal
        // the digest and one newline exactly, which means text added after the signature fails as
        // well.
        const auto line = body.rfind("# signed: ");
        if (line == std::string_view::npos ||
            body.substr(line + 10) != support::to_hex(support::Sha256::of(body.substr(0, line))) + "\n") {
            return support::fail(support::FailureKind::signature, "bad signature");
        }
        return {};
    }};
}

std::string signed_feed(std::string_view version, std::string_view tree_sha512)
{
    // Doubled braces come out of fmt as single ones. The treeSha512 inside the signed text is what
    // ties the manifest to the signature.
    const std::string document = fmt::format(
        "version: '{}'\nfiles:\n  - {{url: files/a.7z, sha512: abc, size: 1, treeUrl: files/a.tree.json, "
        "treeSha512: {}}}\ncomponments: []\n",
        version, tree_sha512);
    // Hashes everything before the marker, the same range that `digest_trust` hashes again when it
    // checks.
    return document + "# signed: " + support::to_hex(support::Sha256::of(document)) + "\n";
}

// The digest is computed from the manifest passed in, so the description agrees with itself by
// default; whether it agrees with the feed depends on the caller.
installer::ReleaseDescription description_of(const std::string& manifest_text, std::string feed)
{
    return {.version = "1.2.1",
            .feed_url = "https://cdn.test/feeds/latest-mac.yml",
            .alternate_url = "https://feed.test/latest-mac.yml",
            .feed = std::move(feed),
            .tree = {"https://cdn.test/feeds/files/a.tree.json", sha512_base64(manifest_text)},
            .tree_manifest = manifest_text};
}

TEST(InstalledRelease, KeptDescriptionLoadsBackThroughTheSignature)
{
    test_files::TempDir temp;
    make_bundle(temp.path() / "Product.app");
    const std::string manifest_text = parser::write_tree_manifest(describe(temp.path() / "Product.app"));
    const std::string feed = signed_feed("1.2.1", sha512_base64(manifest_text));
    ASSERT_TRUE(installer::keep_release_description(temp.path(), description_of(manifest_text, feed)));

    const auto loaded = installer::load_installed_release(temp.path(), digest_trust());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->kept.feed, feed);
    // The feed names the tree by a relative path; the full address expected here is that path
    // resolved against `feed_url`, not against `alternate_url`.
    EXPECT_EQ(loaded->installer.tree.url, "https://cdn.test/feeds/files/a.tree.json");
    ASSERT_TRUE(loaded->manifest);
    EXPECT_EQ(*loaded->manifest, *parser::parse_tree_manifest(manifest_text));
}

TEST(InstalledRelease, ADescriptionThatNoLongerPassesIsRefusedAsASignatureFailure)
{
    test_files::TempDir temp;
    make_bundle(temp.path() / "Product.app");
    const std::string manifest_text = parser::write_tree_manifest(describe(temp.path() / "Product.app"));
    const std::string good_feed = signed_feed("1.2.1", sha512_base64(manifest_text));
    std::string edited_manifest = manifest_text;
    // Modes are written in decimal: 493 is 0755 and 511 is 0777. Both texts are 10 characters
    // long, so nothing else in the manifest moves.
    edited_manifest.replace(edited_manifest.find("\"mode\":493"), 10, "\"mode\":511");
    std::string edited_feed = good_feed;
    // The version changes while the digest line at the end stays that of the old text.
    edited_feed.replace(edited_feed.find("1.2.1"), 5, "1.2.9");

    struct Case {
        std::string name;
        installer::ReleaseDescription description;
    };
    auto edited_tree = description_of(edited_manifest, good_feed);
    edited_tree.tree.sha512 = sha512_base64(edited_manifest); // the unsigned copy agrees; the feed does not
    const std::vector<Case> cases = {
        {"feed edited after signing", description_of(manifest_text, edited_feed)},
        {"tree manifest edited", edited_tree},
        {"no signed feed kept", description_of(manifest_text, "")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Keeping such a description succeeds; the checks happen when it is loaded. Each round
        // replaces the description of the one before.
        ASSERT_TRUE(installer::keep_release_description(temp.path(), test.description));
        const auto loaded = installer::load_installed_release(temp.path(), digest_trust());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), support::FailureKind::signature) << loaded.error().message();
    }

    // JSON that breaks off is classed as a signature failure too, like a description that parses
    // but does not pass.
    write(temp.path() / installer::installed_release_name, "{\"version\": 3");
    const auto broken = installer::load_installed_release(temp.path(), digest_trust());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), support::FailureKind::signature);

    // After forgetting, the message speaks of nothing being kept, which sets an absent description
    // apart from a refused one.
    installer::forget_release_description(temp.path());
    const auto missing = installer::load_installed_release(temp.path(), digest_trust());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("no description of the installed release is kept"));
}

TEST(InstalledRelease, RecordingTrustKeepsTheBodyItLetThrough)
{
    // Shared with the trust, so the test can look at what was recorded after each call.
    const auto body = std::make_shared<std::string>();
    const auto trust = installer::recording_trust(digest_trust(), body);
    // The digest line is wrong, and a body that fails must leave the record empty.
    EXPECT_FALSE(trust.verify("version: '1'\n# signed: 00\n"));
    EXPECT_TRUE(body->empty());
    const std::string feed = signed_feed("1.2.1", "abc");
    EXPECT_TRUE(trust.verify(feed));
    EXPECT_EQ(*body, feed);
    // Wrapping a default FeedTrust leaves `signed_release()` false, even though the wrapper adds a
    // recording step of its own.
    EXPECT_FALSE(installer::recording_trust(parser::FeedTrust{}, body).signed_release());
}

} // namespace
