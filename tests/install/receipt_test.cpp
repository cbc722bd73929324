/*
 * Checks the two things that record an installation: a hash over the installed bundle's tree, and
 * the receipt written as JSON into the data folder. The hash test builds the same small bundle
 * again and again, alters one thing in each and compares with the first hash. The receipt test
 * fills in only some fields, reads the file back and compares the whole document, then looks at
 * the file's permissions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "install/receipt.hpp"

namespace {

namespace fs = std::filesystem;
using test_files::write_file;

// Two calls must give equal trees, so contents are fixed, the executable's mode is set explicitly
// rather than left to the umask, and the link's target is relative and does not name the bundle's
// own path.
void make_bundle(const fs::path& bundle)
{
    write_file(bundle / "Contents" / "MacOS" / "tonemill", "#!/bin/sh\n");
    fs::permissions(bundle / "Contents" / "MacOS" / "tonemill", fs::perms(0755));
    write_file(bundle / "Contents" / "Info.plist", "<plist>1.2.0</plist>\n");
    fs::create_directory_symlink("MacOS", bundle / "Contents" / "Current");
}

// Any change a person could make to what is installed changes the hash; nothing else does.
TEST(Receipt, TheTreeHashFollowsContentModesAndLinks)
{
    const test_files::TempDir dir;
    const fs::path bundle = dir.path() / "A.app";
    make_bundle(bundle);
    const auto original = installer::bundle_tree_hash(bundle);
    ASSERT_TRUE(original.has_value());
    // 64 characters is a SHA-256 in hex: 32 bytes at two digits each.
    EXPECT_EQ(original->size(), 64U);

    const fs::path copy = dir.path() / "B.app";
    make_bundle(copy);
    EXPECT_EQ(installer::bundle_tree_hash(copy), original) << "the same tree elsewhere";

    // Each entry alters one property alone. The added file is empty, so only its name can count,
    // and the renamed one keeps its bytes, its name's length and its sorted place.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
        {"content", [](const fs::path& b) { write_file(b / "Contents" / "Info.plist", "<plist>1.2.1</plist>\n"); }},
        {"mode", [](const fs::path& b) { fs::permissions(b / "Contents" / "MacOS" / "tonemill", fs::perms(0644)); }},
        {"link target",
         [](const fs::path& b) {
             // The old link has to go first, as creating one over an existing name fails. The new
             // target does not exist in the bundle, so the link dangles.
             fs::remove(b / "Contents" / "Current");
             fs::create_directory_symlink("Resources", b / "Contents" / "Current");
         }},
        {"a file added", [](const fs::path& b) { write_file(b / "Contents" / "extra", ""); }},
        {"a file renamed",
         [](const fs::path& b) { fs::rename(b / "Contents" / "Info.plist", b / "Contents" / "Info.plisu"); }},
    };
    for (const auto& [what, change] : changes) {
        // A fresh bundle for each change, so that no difference comes from an earlier one.
        const fs::path changed = dir.path() / ("changed-" + what + ".app");
        make_bundle(changed);
        change(changed);
        EXPECT_NE(installer::bundle_tree_hash(changed), original) << what;
    }
    // A missing bundle gives an error, not the hash of an empty tree.
    EXPECT_FALSE(installer::bundle_tree_hash(dir.path() / "missing.app").has_value());
}

TEST(Receipt, IsWrittenWholeWithEveryKeyAndNullForWhatIsNotKnown)
{
    const test_files::TempDir dir;
    // The root version, tree hash and policy source are left unset; the first two must come out as
    // null, the last as an empty string.
    const installer::Receipt receipt{.version = "1.2.0",
                                     .feed_version = "1.2.0",
                                     .feed_serial = 42,
                                     .time = "2026-12-18T12:00:00Z",
                                     .result = "success",
                                     .exit_status = 0};
    // The data folder does not exist yet, so writing the receipt has to create it.
    ASSERT_TRUE(installer::write_receipt(dir.path() / "data", receipt).has_value());
    const auto written = nlohmann::json::parse(test_files::read_file(dir.path() / "data" / "receipt.json"));
    // Comparing parsed JSON ignores key order and spacing, but a missing or extra key fails.
    EXPECT_EQ(written, nlohmann::json::parse(R"({"version": "1.2.0", "feedVersion": "1.2.0", "feedSerial": 42,
        "rootVersion": null, "bundleTreeSha256": null, "time": "2026-12-18T12:00:00Z", "result": "success",
        "exitCode": 0, "policySource": ""})"));
    // Accounts other than the owner's must be able to read the receipt; the mask leaves the other
    // bits unchecked.
    EXPECT_EQ(fs::status(dir.path() / "data" / "receipt.json").permissions() & fs::perms::others_read,
              fs::perms::others_read);
}

} // namespace
