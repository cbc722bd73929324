/*
 * Checks where application data and installed bundles go, how folders are made and which names may
 * serve as one path component. The tests change state that belongs to the whole process, the
 * environment and the file mode mask, and do so through scoped objects. The tests of the data
 * folder, the applications folder and the opener are built on Linux alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/scoped_env.hpp"
#include "common/stand_ins.hpp"
#include "common/temp_dir.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace {

namespace fs = std::filesystem;

// Sets the process's file mode mask and puts the old one back on destruction, also when a failed
// ASSERT leaves the test early. A copy would restore the mask a second time, so copying is
// deleted.
class Umask {
public:
    // umask returns the mask it replaces; there is no standard call that reads it without setting
    // it.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

} // namespace

#if defined(__linux__)
TEST(GetAppdataDir, FollowsTheDataHomeRulesOfThisSystem)
{
    struct Case {
        std::string name;
        std::optional<std::string> home;
        std::optional<std::string> data_home;
        std::optional<std::string> expected; // absent: no data folder
    };
    // An absolute XDG_DATA_HOME wins and needs no HOME. An empty or relative one counts as unset,
    // so .local/share under HOME is used; an empty HOME counts as none, and then there is no data
    // folder.
    for (const auto& [name, home, data_home, expected] : std::vector<Case>{
             {"home only", "/home/u", std::nullopt, "/home/u/.local/share/Vellora Tonemill"},
             {"data home", "/home/u", "/data", "/data/Vellora Tonemill"},
             {"data home without home", std::nullopt, "/data", "/data/Vellora Tonemill"},
             {"empty data home", "/home/u", "", "/home/u/.local/share/Vellora Tonemill"},
             {"relative data home is ignored", "/home/u", "data", "/home/u/.local/share/Vellora Tonemill"},
             {"no home", std::nullopt, std::nullopt, std::nullopt},
             {"empty home", "", "relative", std::nullopt},
         }) {
        SCOPED_TRACE(name);
        // Both variables are given in each case, even as absent, so that the values of whoever
        // runs the tests play no part.
        const test_env::ScopedEnv home_env("HOME", home);
        const test_env::ScopedEnv data_home_env("XDG_DATA_HOME", data_home);
        const auto dir = util::get_appdata_dir("Vellora Tonemill");
        if (expected) {
            ASSERT_TRUE(dir.has_value()) << dir.error().message();
            EXPECT_EQ(dir->string(), *expected);
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().message(), "Could not find app data directory");
        }
    }
}

TEST(ApplicationsDir, IsInTheHomeFolder)
{
    {
        const test_env::ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(util::applications_dir(), fs::path("/home/u/Applications"));
    }
    const test_env::ScopedEnv home("HOME", std::nullopt);
    const auto dir = util::applications_dir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "Could not find applications directory");
}

TEST(OpenInstalledApp, HandsTheBundleToTheOpenerAndWaitsForIt)
{
    test_files::TempDir sandbox;
    const test_programs::StandIns programs(sandbox.path());
    util::open_installed_app("/home/u/Applications/Two Words.app");
    // Read straight after the call, so the record is complete only if open_installed_app waited
    // for the opener to end.
    EXPECT_EQ(test_files::read_file(programs.record("xdg-open")), "/home/u/Applications/Two Words.app\n");
}
#endif

TEST(MakeDirExist, CreatesEveryMissingLevelWithFullModeLessTheUmask)
{
    test_files::TempDir sandbox;
    // With no mask the folders show the mode they were requested with, 0777; a usual mask of 022
    // would turn it into 0755.
    const Umask mask(0);
    const auto deep = sandbox / "one" / "two" / "three";

    EXPECT_EQ(util::make_dir_exist(deep), deep);

    for (const auto& level : {sandbox / "one", sandbox / "one" / "two", deep}) {
        ASSERT_TRUE(fs::is_directory(level)) << level;
        EXPECT_EQ(fs::status(level).permissions(), fs::perms::all) << level;
    }
}

// A plain file at the path counts as success too: the path is returned and the file keeps its
// content.
TEST(MakeDirExist, LeavesWhateverIsThereAlone)
{
    test_files::TempDir sandbox;
    test_files::write_file(sandbox / "file", "content");
    fs::create_directory(sandbox / "dir");
    for (const auto& existing : {sandbox / "file", sandbox / "dir"}) {
        EXPECT_EQ(util::make_dir_exist(existing), existing);
    }
    EXPECT_EQ(test_files::read_file(sandbox / "file"), "content");
}

TEST(MakeDirExist, APathThroughAFileGivesTheSystemsText)
{
    test_files::TempDir sandbox;
    test_files::write_file(sandbox / "file", "content");
    const auto made = util::make_dir_exist(sandbox / "file" / "sub");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "Not a directory");
}

TEST(CheckPlainName, AcceptsOneNameAndRefusesWhatWouldLeaveOrBeTheFolder)
{
    struct Case {
        std::string text;
        bool plain;
    };
    // One dot or two are refused, but three dots, a leading dot and a backslash are accepted. The
    // explicit length keeps the zero byte: without it "a\0b" would arrive as "a", which is plain.
    for (const auto& [text, plain] : std::vector<Case>{
             {"Vellora Tonemill Converter", true},
             {"com.vellora.tonemill", true},
             {"...", true},
             {".hidden", true},
             {"a\\b", true},
             {"", false},
             {".", false},
             {"..", false},
             {"../x", false},
             {"/abs", false},
             {"a/", false},
             {"a/b", false},
             {std::string("a\0b", 3), false},
             {std::string(1, '\0'), false},
         }) {
        SCOPED_TRACE(text);
        const auto checked = util::check_plain_name("name", text);
        EXPECT_EQ(checked.has_value(), plain);
        if (!plain) {
            ASSERT_FALSE(checked.has_value());
            // Comparing just the two ends leaves open how the refused text, with its slash or zero
            // byte, is shown between them.
            EXPECT_TRUE(checked.error().message().starts_with("name \"")) << checked.error().message();
            EXPECT_TRUE(checked.error().message().ends_with("\" is not a plain file name"))
                << checked.error().message();
        }
    }
}
