// The installed bundle's version, read as macOS writes Info.plist, and the order of versions.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/temp_dir.hpp"
#include "util/bundle_version.hpp"

namespace {

namespace fs = std::filesystem;

// Python's plistlib.dumps({"CFBundleName": "Tonemill", "CFBundleShortVersionString": "1.10.2",
// "CFBundleVersion": "77"}, fmt=FMT_BINARY), as Xcode writes Info.plist into a built bundle.
const unsigned char binary_plist[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x5c, 0x43, 0x46, 0x42,
    0x75, 0x6e, 0x64, 0x6c, 0x65, 0x4e, 0x61, 0x6d, 0x65, 0x5f, 0x10, 0x1a, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c,
    0x65, 0x53, 0x68, 0x6f, 0x72, 0x74, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x53, 0x74, 0x72, 0x69, 0x6e, 0x67,
    0x5f, 0x10, 0x0f, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x58,
    0x54, 0x6f, 0x6e, 0x65, 0x6d, 0x69, 0x6c, 0x6c, 0x56, 0x31, 0x2e, 0x31, 0x30, 0x2e, 0x32, 0x52, 0x37, 0x37, 0x08,
    0x0f, 0x1c, 0x39, 0x4b, 0x54, 0x5b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5e};

// The same with only {"CFBundleShortVersionString": "2.0é"}, whose value plistlib writes as UTF-16.
const unsigned char binary_plist_utf16[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5f, 0x10, 0x1a, 0x43, 0x46, 0x42,
    0x75, 0x6e, 0x64, 0x6c, 0x65, 0x53, 0x68, 0x6f, 0x72, 0x74, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e,
    0x53, 0x74, 0x72, 0x69, 0x6e, 0x67, 0x64, 0x00, 0x32, 0x00, 0x2e, 0x00, 0x30, 0x00, 0xe9, 0x08, 0x0b,
    0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31};

std::string bytes_of(const unsigned char* data, std::size_t size)
{
    // The length is passed explicitly because the tables contain zero bytes, at which a string
    // built from the pointer alone would end.
    return {reinterpret_cast<const char*>(data), size};
}

TEST(BundleVersion, ComesFromXmlOrBinaryInfoPlistAndIsNothingWhenUnreadable)
{
    const std::string binary = bytes_of(binary_plist, sizeof binary_plist);
    // A binary property list ends in a trailer of 32 bytes that says where the objects are. Ten
    // bytes less leave it incomplete, although the header is still right.
    std::string truncated = binary.substr(0, binary.size() - 10);
    std::string bad_offset = binary;
    bad_offset[bad_offset.size() - 1] = '\x7f'; // the offset table past the end
    // An absent plist means that no file is written, and an absent version means that
    // read_bundle_version must return nothing.
    struct Case {
        std::string name;
        std::optional<std::string> plist; // nothing: no Info.plist at all
        std::optional<std::string> version;
    };
    // The value counts only when it is a string, so an integer under the right key gives nothing.
    // XML entities are decoded, and a UTF-16 character outside ASCII becomes a question mark
    // instead of making the whole version unreadable.
    for (const auto& [name, plist, version] : std::vector<Case>{
             {"xml",
              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleName</key>\n"
              "\t<string>Tonemill</string>\n\t<key>CFBundleShortVersionString</key>\n\t<string>2.4.1</string>\n"
              "</dict>\n</plist>\n",
              "2.4.1"},
             {"xml with an entity",
              "<plist><dict><key>CFBundleShortVersionString</key><string>1 &amp; 2</string>"
              "</dict></plist>",
              "1 & 2"},
             {"xml without the key", "<plist><dict><key>CFBundleVersion</key><string>7</string></dict></plist>",
              std::nullopt},
             {"xml with another type",
              "<plist><dict><key>CFBundleShortVersionString</key><integer>3</integer>"
              "</dict></plist>",
              std::nullopt},
             {"binary", binary, "1.10.2"},
             {"binary UTF-16", bytes_of(binary_plist_utf16, sizeof binary_plist_utf16), "2.0?"},
             {"binary truncated", truncated, std::nullopt},
             {"binary with a wrong offset table", bad_offset, std::nullopt},
             {"only the header", "bplist00", std::nullopt},
             {"missing", std::nullopt, std::nullopt},
         }) {
        // A new folder for each case, so that the case without a plist cannot find one left by an
        // earlier case.
        test_files::TempDir dir;
        const fs::path bundle = dir / "Tonemill.app";
        // Contents is created in every case, so for "missing" the plist is the only thing absent.
        fs::create_directories(bundle / "Contents");
        if (plist) {
            test_files::write_file(bundle / "Contents" / "Info.plist", *plist);
        }
        EXPECT_EQ(util::read_bundle_version(bundle), version) << name;
    }
}

// Reading /dev/zero never comes to an end, and opening a pipe for reading normally waits for a
// writer, which never comes here. A reader that simply opened the path would hang the test instead
// of failing it.
TEST(BundleVersion, AnInfoPlistThatIsADeviceOrAPipeIsNoVersionAndNeverBlocks)
{
    test_files::TempDir dir;
    for (const auto& [name, make] : std::vector<std::pair<std::string, std::function<void(const fs::path&)>>>{
             {"zero", [](const fs::path& plist) { fs::create_symlink("/dev/zero", plist); }},
             {"pipe", [](const fs::path& plist) { ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0); }},
         }) {
        // Both cases share one temporary folder, so each gets a bundle below its own name;
        // otherwise the second plist could not be created where the first one lies.
        const fs::path bundle = dir / name / "Tonemill.app";
        fs::create_directories(bundle / "Contents");
        make(bundle / "Contents" / "Info.plist");
        EXPECT_EQ(util::read_bundle_version(bundle), std::nullopt) << name;
    }
}

TEST(BundleVersion, VersionsCompareAsDottedNumbers)
{
    struct Case {
        std::string a;
        std::string b;
        // The order is -1, 0 or 1 for a below, equal to or above b, and nothing when either text
        // is no version.
        std::optional<int> order;
    };
    // Missing numbers count as 0, so 2 equals 2.0.0.0. A pre-release is below its release, and its
    // parts compare as numbers where both are numbers: beta.2 is below beta.10. Build text after
    // "+" or in parentheses does not count. 18446744073709551617 is 2^64 + 1 and would wrap to 1
    // in 64 bits, so it must still come out above 1. A number of 40 digits is accepted and one of
    // 100000 is refused, while long text after a space does no harm.
    for (const auto& [a, b, order] : std::vector<Case>{
             {"1.9", "1.10", -1},
             {"1.10", "1.9", 1},
             {"2.0", "2.0.0", 0},
             {"2", "2.0.0.0", 0},
             {"1.2.0", "1.2.1", -1},
             {"10.0", "9.99.99", 1},
             {"1.02", "1.2", 0},
             {"1.2.0-beta", "1.2.0", -1},
             {"", "1.0", std::nullopt},
             {"1..2", "1.2", std::nullopt},
             {"v1.2", "1.2", 0},
             {"1.2.", "1.2", std::nullopt},
             // What a bundle or a feed writes besides the numbers.
             {"1.3.0 (45)", "1.2.0", 1},
             {"1.3.0 (45)", "1.3.0", 0},
             {"1.3.0(45)", "1.3.1", -1},
             {"1.3.0-beta2", "1.3.0", -1},
             {"1.3.0-beta2", "1.2.0", 1},
             {"1.3.0-beta2 (45)", "1.3.0", -1},
             {"v1.3.0", "1.3.0", 0},
             {"V2", "1.9", 1},
             {"1.0+build5", "1.0", 0},
             {"1.0+build5", "1.0+build6", 0},
             {"1.0-rc.1+build5", "1.0-rc.1", 0},
             // Pre-releases of the same numbers.
             {"1.3.0-beta.2", "1.3.0-beta.10", -1},
             {"1.3.0-alpha", "1.3.0-alpha.1", -1},
             {"1.3.0-alpha.1", "1.3.0-alpha.beta", -1},
             {"1.3.0-alpha.beta", "1.3.0-beta", -1},
             {"1.3.0-beta.11", "1.3.0-rc.1", -1},
             {"1.3.0-rc.1", "1.3-rc.1", 0},
             {"1.3.0-rc.01", "1.3.0-rc.1", 0},
             {"1.3.0-x-y", "1.3.0-x", 1},
             {"1.3.1-alpha", "1.3.0", 1},
             // Numbers past any integer type, and garbage.
             {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567891", -1},
             {"18446744073709551617", "1", 1},
             {"1.0000000000000000000000000000000000000002", "1.2", 0},
             {"", "", std::nullopt},
             {"abc", "1.0", std::nullopt},
             {"-1", "1", std::nullopt},
             {"v", "1", std::nullopt},
             {"1.3.0-", "1.3.0", std::nullopt},
             {"1.3.0-beta..1", "1.3.0-beta", std::nullopt},
             {"1.3.0-beta_1", "1.3.0-beta", std::nullopt},
             {"1.2a", "1.2", std::nullopt},
             {std::string(100000, '9'), "1", std::nullopt},
             {std::string(100000, '.'), "1", std::nullopt},
             {"1.3.0 " + std::string(100000, 'x'), "1.2", 1},
         }) {
        // Some inputs have 100000 characters, so only the first 60 go into the failure message.
        EXPECT_EQ(util::compare_versions(a, b), order) << a.substr(0, 60) << " vs " << b;
        // Swapping the two versions must turn the sign around, and a pair without an order must
        // have none either way. This makes each row check both argument positions, for instance
        // that garbage is refused as the second version too.
        const std::optional<int> reversed = order ? std::optional<int>(-*order) : std::nullopt;
        EXPECT_EQ(util::compare_versions(b, a), reversed) << b << " vs " << a.substr(0, 60);
    }
}

} // namespace
