#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log_capture.hpp"
#include "common/scoped_env.hpp"
#include "common/stand_ins.hpp"
#include "common/temp_dir.hpp"
#include "common/tree_snapshot.hpp"
#include "util/platform.hpp"
#include "util/privileged_swap.hpp"
#include "util/sudo.hpp"

namespace {

namespace fs = std::filesystem;

std::set<std::string> entries(const fs::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace

TEST(GuiSudo, LogsTheOsascriptCommandLine)
{
    const test_env::ScopedEnv path("PATH", test_programs::path_with_stand_ins());
    struct Case {
        std::string command;
        std::vector<std::string> arguments;
        std::string logged;
    };
    // The command and its arguments are joined by spaces without added quoting, so the caller must
    // supply its own. Here the argument carries backslash-escaped quotes, which AppleScript
    // reduces to plain quotes, so the shell sees a b as one word.
    for (const auto& [command, arguments, logged] : std::vector<Case>{
             {"printf",
              {"%s", "\\\"a b\\\""},
              R"(sudo command : osascript -e 'do shell script "printf %s \"a b\"" with administrator privileges')"},
             // No arguments still leaves the space after the command.
             {"true", {}, R"(sudo command : osascript -e 'do shell script "true " with administrator privileges')"},
         }) {
        const test_log::LogCapture log;
        const auto result = util::execute_command_with_gui_sudo(command, arguments);
        EXPECT_TRUE(result.has_value()) << command;
        EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] " + logged));
    }
}

TEST(GuiSudo, GivesStandardOutputOnSuccessAndStandardErrorOtherwise)
{
    const test_env::ScopedEnv path("PATH", test_programs::path_with_stand_ins());
    struct Case {
        std::string command;
        std::vector<std::string> arguments;
        bool succeeds;
        std::string text;
    };
    // Arguments reach the shell unquoted, which lets them carry redirections and further commands.
    // In the last case the doubled backslashes are halved in the AppleScript string and printf
    // turns the octal codes into the bytes C3 A9 FF: the first two are é in UTF-8, and FF can
    // never occur there, so it becomes U+FFFD.
    for (const auto& [command, arguments, succeeds, text] : std::vector<Case>{
             {"printf", {"'out'; printf err >&2"}, true, "out"},
             {"exit", {"1"}, false, ""},
             {"printf", {"denied >&2; exit 1"}, false, "denied"},
             // Output is text: broken UTF-8 becomes U+FFFD.
             {"printf", {R"('\\303\\251\\377ok')"}, true, "\u00e9\uFFFDok"},
         }) {
        const auto result = util::execute_command_with_gui_sudo(command, arguments);
        ASSERT_EQ(result.has_value(), succeeds) << command << " " << arguments[0];
        EXPECT_EQ(succeeds ? *result : result.error().message(), text) << arguments[0];
    }
}

// Both privileged swaps must move exactly the named folders, whatever their names hold: a word
// split, an expansion or a broken string would move or remove a decoy, leave the old bundle, or
// run something.
TEST(PrivilegedSwap, SwapsExactlyTheNamedFolders)
{
    const test_env::ScopedEnv path("PATH", test_programs::path_with_stand_ins());
    struct Route {
        std::string name;
        support::Result<std::string> (*swap)(const util::PrivilegedSwap&);
    };
    const std::vector<Route> routes{
        {"the authorisation dialog's script", util::swap_with_gui_sudo},
        {"this system's privileged swap", util::swap_with_admin_rights},
    };
    // Apart from the plain one, the names aim at ways of breaking a shell or AppleScript string:
    // spaces split words, $ and backticks expand, quotes and a final backslash end a string too
    // early or too late, and a leading dash reads as an option.
    const std::vector<std::string> names{
        "Plain.app",
        "Two Words.app",
        "Say \"Hi\".app",
        "Cost$HOME.app",
        "Run $(touch ran) now.app",
        "Tick `touch ran` tock.app",
        "back\\slash\\.app",
        "ends in backslash\\",
        "two\\\\backslashes",
        "it's.app",
        "-rf",
        "all ' \" $ ` \\ of them",
    };
    for (const auto& route : routes) {
        for (const auto& name : names) {
            // Staged beside the target, or on "another volume"; root copies it first either way.
            for (const bool beside : {true, false}) {
                SCOPED_TRACE(route.name + ": " + name + (beside ? ", beside" : ", elsewhere"));
                test_files::TempDir sandbox;
                // Mis-split words are looked up relative to the working folder too: keep them inside.
                const fs::path old_working_dir = fs::current_path();
                fs::current_path(sandbox.path());
                const fs::path apps = sandbox / "apps";
                fs::create_directories(apps / name / "Contents");
                test_files::write_file(apps / name / "Contents" / "old", "old");
                // Mostly pieces that a name would fall into when split, such as Two and Words.app
                // from Two Words.app; a stray move or removal would hit one and change the
                // listing.
                for (const auto* decoy : {"keep", "Two", "Words.app", "Say", "ends", "in", "backslash", "it", "all"}) {
                    fs::create_directories(apps / decoy);
                }
                const fs::path staging = beside ? apps / (".staging " + name) : sandbox / "cache" / ".staging";
                const fs::path staged = staging / name;
                fs::create_directories(staged / "Contents" / "MacOS");
                test_files::write_file(staged / "Contents" / "MacOS" / "run", "#!/bin/sh\n");
                fs::permissions(staged / "Contents" / "MacOS" / "run", fs::perms(0751));
                fs::create_directory_symlink("MacOS", staged / "Contents" / "Current");
                const std::string expected_bundle = test_files::tree_snapshot(staged);
                // Taken before the swap, with the old bundle in place, so a leftover aside or copy
                // folder and a lost decoy both show as a difference afterwards.
                auto expected_entries = entries(apps);
                expected_entries.erase(".staging " + name);

                // The test's own ids, so that the new bundle can be given to them without root.
                const util::PrivilegedSwap swap{
                    staged, apps / name, apps / (".aside " + name), apps / (".copy " + name), ::geteuid(), ::getegid()};
                const auto swapped = route.swap(swap);

                // Must come before the first ASSERT, which returns on failure: the sandbox would
                // otherwise be removed while it is still the working folder, and later tests would
                // start there.
                fs::current_path(old_working_dir);
                ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
                EXPECT_EQ(test_files::tree_snapshot(apps / name), expected_bundle);
                if (beside) {
                    expected_entries.insert(".staging " + name); // the caller removes it
                }
                EXPECT_EQ(entries(apps), expected_entries);
                // Two of the names hold a touch command; had a shell run it, the file would be in
                // the working folder, which is the sandbox.
                EXPECT_FALSE(fs::exists(sandbox / "ran"));
            }
        }
    }
}

// A step that fails undoes the earlier ones: the old bundle is back in place and no copy is left.
TEST(PrivilegedSwap, AFailedStepLeavesTheOldBundleInPlace)
{
    const test_env::ScopedEnv path("PATH", test_programs::path_with_stand_ins());
    struct Case {
        std::string what;
        bool copied;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"the old bundle cannot go back over one in place", false, "exists; "},
             {"the new bundle cannot be copied", true, "cannot copy "},
         }) {
        SCOPED_TRACE(c.what);
        test_files::TempDir sandbox;
        const fs::path apps = sandbox / "apps";
        fs::create_directories(apps / "Tool.app" / "Contents");
        test_files::write_file(apps / "Tool.app" / "Contents" / "old", "old");
        // Covers the whole apps folder, so it also catches a leftover aside or copy folder, not
        // just a changed bundle.
        const std::string before = test_files::tree_snapshot(apps);

        // The staged bundle is missing, so the step that takes it fails.
        const util::PrivilegedSwap swap{sandbox / "staging" / "Tool.app",
                                        apps / "Tool.app",
                                        apps / ".Tool.app.aside",
                                        c.copied ? std::optional(apps / ".Tool.app.copy") : std::nullopt,
                                        0,
                                        0};
        const auto swapped = util::swap_with_admin_rights(swap);

        ASSERT_FALSE(swapped.has_value());
        EXPECT_THAT(swapped.error().message(), testing::HasSubstr(c.message));
        EXPECT_EQ(test_files::tree_snapshot(apps), before);
    }
}

// Run as root (as the tests are here): what is swapped in is root's copy, owned as the bundle it
// replaces, and nobody but its owner may write anything in it.
TEST(PrivilegedSwap, TheNewBundleBelongsToTheOldBundlesOwnerAndOnlyTheyMayWriteIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, as the privileged step has";
    }
    test_files::TempDir sandbox;
    const fs::path apps = sandbox / "apps";
    fs::create_directories(apps / "Tool.app" / "Contents");
    // The ids differ from each other, from root's 0 and from the staged tree's 1234, so ownership
    // taken from the wrong place, or user and group exchanged, would fail below.
    ASSERT_EQ(::chown((apps / "Tool.app").c_str(), 4242, 4343), 0);
    // The staged tree belongs to the user who unpacked it, and is writable by everyone.
    const fs::path staged = sandbox / "staging" / "Tool.app";
    fs::create_directories(staged / "Contents" / "MacOS");
    test_files::write_file(staged / "Contents" / "MacOS" / "run", "#!/bin/sh\n");
    fs::permissions(staged / "Contents" / "MacOS" / "run", fs::perms(0777));
    fs::permissions(staged / "Contents", fs::perms(0777));
    fs::create_directory_symlink("MacOS", staged / "Contents" / "Current");
    // lchown changes the link itself; chown would follow Current and leave the link with its old
    // owner.
    for (const auto& entry : fs::recursive_directory_iterator(sandbox / "staging")) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 1234, 1234), 0);
    }

    const auto swapped =
        util::swap_with_admin_rights({staged, apps / "Tool.app", apps / ".aside", apps / ".copy", 4242, 4343});

    ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
    std::size_t seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(apps / "Tool.app")) {
        struct stat status{};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 4242u) << entry.path();
        EXPECT_EQ(status.st_gid, 4343u) << entry.path();
        // A symlink's own mode bits are not used for access and commonly read as 0777, so they are
        // left out.
        if (!S_ISLNK(status.st_mode)) {
            EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << entry.path();
        }
        ++seen;
    }
    // Contents, MacOS, run and Current: the walk leaves out the bundle folder itself and does not
    // descend through the link. The count also keeps an empty tree from passing the loop
    // unchecked.
    EXPECT_EQ(seen, 4u);
    EXPECT_NE(fs::status(apps / "Tool.app" / "Contents" / "MacOS" / "run").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(fs::read_symlink(apps / "Tool.app" / "Contents" / "Current"), "MacOS");
    EXPECT_EQ(entries(apps), std::set<std::string>{"Tool.app"});
}

// What root copied is checked there: a staged tree that is no bundle never replaces the old one.
TEST(PrivilegedSwap, RootsCopyMustBeABundle)
{
    test_files::TempDir sandbox;
    const fs::path apps = sandbox / "apps";
    fs::create_directories(apps / "Tool.app" / "Contents");
    const std::string before = test_files::tree_snapshot(apps);
    const fs::path staged = sandbox / "staging" / "Tool.app";
    // The tree can be copied and fails only the check for Contents, so the refusal must also clear
    // away root's copy.
    fs::create_directories(staged / "NoContents");

    const auto swapped =
        util::swap_with_admin_rights({staged, apps / "Tool.app", apps / ".aside", apps / ".copy", 0, 0});

    ASSERT_FALSE(swapped.has_value());
    EXPECT_THAT(swapped.error().message(), testing::HasSubstr("is not a bundle with a Contents folder"));
    EXPECT_EQ(test_files::tree_snapshot(apps), before);
}
