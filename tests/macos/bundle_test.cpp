// The application bundle as the build lays it out: what macOS reads from Info.plist and what the
// installer needs beside its executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/temp_dir.hpp"
#include "main/identity.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace identity = installer::identity;

// The build passes the path in as a macro, so these tests look at a bundle that has already been
// laid out and write nothing into it.
const fs::path bundle = INSTALLER_BUNDLE_DIR;

using test_files::read_file;

// The top-level dictionary's entries of one value each: texts as they are, <true/> and <false/>
// as "true" and "false", a nested dictionary as "dict".
std::map<std::string, std::string> plist_entries(const std::string& text)
{
    std::map<std::string, std::string> entries;
    // Group 1 is the key, 2 a text, 3 a boolean and 4 a dictionary. A key followed by another kind
    // of value, such as an array or an integer, does not match and is left out of the result.
    static const std::regex entry(R"(<key>([^<]*)</key>\s*(?:<string>([^<]*)</string>|<(true|false)/>|<(dict)>))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
        const auto& match = *it;
        // Asks whether the group matched, not whether it has text, so an empty string element
        // gives an empty value and is not taken for a dictionary.
        const std::string value = match[2].matched ? match[2].str() : match[3].matched ? match[3].str() : "dict";
        entries.emplace(match[1].str(), value);
    }
    return entries;
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    // Hidden entries are listed too, so a stray dot file in the bundle makes the exact comparisons
    // below fail.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

bool is_executable_file(const fs::path& path)
{
    // symlink_status does not follow links, so a link to a program counts as a link and gives
    // false.
    const auto status = fs::symlink_status(path);
    return fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

} // namespace

TEST(Bundle, IsNamedForTheProductAndHoldsOnlyWhatItShips)
{
    EXPECT_EQ(bundle.filename().string(), std::string(identity::product_name) + ".app");
    ASSERT_TRUE(fs::is_directory(bundle / "Contents"));
    // Whole sets are compared, so an extra entry fails the test just as a missing one does.
    EXPECT_EQ(names_in(bundle), (std::set<std::string>{"Contents"}));
    EXPECT_EQ(names_in(bundle / "Contents"), (std::set<std::string>{"Info.plist", "MacOS", "Resources"}));
    EXPECT_EQ(names_in(bundle / "Contents" / "MacOS"), (std::set<std::string>{"online-installer", "7z"}));
    EXPECT_EQ(names_in(bundle / "Contents" / "Resources"), (std::set<std::string>{"logo.icns"}));
}

TEST(Bundle, InfoPlistDescribesTheInstaller)
{
    const std::string text = read_file(bundle / "Contents" / "Info.plist");
    ASSERT_THAT(text, testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_THAT(text, testing::HasSubstr("<plist version=\"1.0\">"));
    // Every placeholder of the template was filled in.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("${")));
    // A placeholder filled in with nothing would leave an empty string element behind.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("<string></string>")));

    const auto entries = plist_entries(text);
    const std::map<std::string, std::string> expected{
        {"CFBundleExecutable", "online-installer"},
        {"CFBundleIdentifier", std::string(identity::identifier)},
        {"CFBundleName", std::string(identity::product_name)},
        {"CFBundleShortVersionString", std::string(identity::version)},
        {"CFBundleVersion", std::string(identity::version)},
        {"CFBundleIconFile", "logo.icns"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"LSMinimumSystemVersion", "11.0"},
        {"NSPrincipalClass", "NSApplication"},
        {"NSHighResolutionCapable", "true"},
    };
    // Keys beyond these may be present; only the listed ones are checked.
    for (const auto& [key, value] : expected) {
        const auto found = entries.find(key);
        // This has to stop the test, as the next line reads through the iterator.
        ASSERT_NE(found, entries.end()) << key << " is missing";
        EXPECT_EQ(found->second, value) << key;
    }
}

TEST(Bundle, ExecutablesAreCopiesThatRun)
{
    const fs::path folder = bundle / "Contents" / "MacOS";
    EXPECT_TRUE(is_executable_file(folder / "online-installer"));
    // Compares the sizes only, not the contents.
    EXPECT_EQ(fs::file_size(folder / "online-installer"), fs::file_size(fs::path(TEST_BIN_DIR) / "online-installer"));
    // Extraction runs the 7z beside the executable: it must be a program, not a link into the build machine.
    ASSERT_TRUE(is_executable_file(folder / "7z"));
    // The command "i" prints what 7-Zip supports and needs no archive, so it shows that the copied
    // program starts from inside the bundle.
    const auto run = support::run_process((folder / "7z").string(), {"i"});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_THAT(run->standard_output, testing::HasSubstr("7-Zip"));
}

TEST(Bundle, IconIsAnIcnsFileWithTheSizesMacosPicksFrom)
{
    const std::string icon = read_file(bundle / "Contents" / "Resources" / "logo.icns");
    // The header is four letters and a length of four bytes; without these 8 bytes the reads below
    // would run past the end.
    ASSERT_GE(icon.size(), 8U);
    EXPECT_EQ(icon.substr(0, 4), "icns");
    // The step through unsigned char matters where char is signed: a byte of 0x80 would otherwise
    // widen to 0xFFFFFF80 and spoil the bits it is combined with.
    const auto byte = [&icon](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(icon[at]));
    };
    // The most significant byte comes first: the bytes 00 01 02 03 give 0x00010203, which is
    // 66051.
    const auto length_at = [&byte](std::size_t at) {
        return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    };
    EXPECT_EQ(length_at(4), icon.size());
    // The element types present, each followed by its length; together they cover the file.
    std::set<std::string> types;
    // Starts behind the file header. An element's length includes its own 8 bytes of type and
    // length, so a smaller value is invalid, and a 0 would keep the loop in place for ever.
    std::size_t at = 8;
    while (at + 8 <= icon.size()) {
        const auto length = length_at(at + 4);
        ASSERT_GE(length, 8U) << "element at " << at;
        types.insert(icon.substr(at, 4));
        at += length;
    }
    // A last element whose length reaches past the end, or a few bytes left over, leaves `at`
    // different from the file size.
    EXPECT_EQ(at, icon.size());
    // 16, 32, 128, 256 and 512 pixels.
    for (const char* type : {"is32", "il32", "it32", "ic08", "ic09"}) {
        EXPECT_TRUE(types.contains(type)) << type;
    }
}
