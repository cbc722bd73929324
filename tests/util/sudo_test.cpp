#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "sandbox.hpp"
#include "util/platform.hpp"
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
    const util_test::ScopedEnv path("PATH", util_test::path_with_stand_ins());
    struct Case {
        std::string command;
        std::vector<std::string> arguments;
        std::string logged;
    };
    for (const auto& [command, arguments, logged] : std::vector<Case>{
             {"printf", {"%s", "\\\"a b\\\""},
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
    const util_test::ScopedEnv path("PATH", util_test::path_with_stand_ins());
    struct Case {
        std::string command;
        std::vector<std::string> arguments;
        bool succeeds;
        std::string text;
    };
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

TEST(GuiSudo, AMissingOsascriptIsAStartFailure)
{
    util_test::Sandbox empty;
    const util_test::ScopedEnv path("PATH", empty.root().string());
    const auto result = util::execute_command_with_gui_sudo("true", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to execute command: No such file or directory");
}

// Both privileged removals must remove exactly the named folder, whatever its name holds: a word
// split, an expansion or a broken string would remove a decoy, leave the folder, or run something.
TEST(PrivilegedRemoval, RemovesExactlyTheNamedFolder)
{
    const util_test::ScopedEnv path("PATH", util_test::path_with_stand_ins());
    struct Route {
        std::string name;
        support::Result<std::string> (*remove)(const fs::path&);
    };
    const std::vector<Route> routes{
        {"rm through the authorisation dialog",
         [](const fs::path& target) {
             return util::execute_command_with_gui_sudo("rm", {"-rf", util::quote_for_gui_sudo(target.string())});
         }},
        {"this system's privileged removal", util::remove_with_admin_rights},
    };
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
        "all ' \" $ ` \\ of them",
    };
    for (const auto& route : routes) {
        for (const auto& name : names) {
            SCOPED_TRACE(route.name + ": " + name);
            util_test::Sandbox sandbox;
            // Mis-split words are looked up relative to the working folder too: keep them inside.
            const fs::path old_working_dir = fs::current_path();
            fs::current_path(sandbox.root());
            fs::create_directories(sandbox / name / "Contents");
            util_test::write_file(sandbox / name / "Contents" / "file", "x");
            for (const auto* decoy : {"keep", "Two", "Words.app", "Say", "ends", "in", "backslash", "it", "all"}) {
                fs::create_directories(sandbox / decoy);
            }
            const auto before = entries(sandbox.root());

            const auto removed = route.remove(sandbox / name);

            fs::current_path(old_working_dir);
            EXPECT_TRUE(removed.has_value()) << removed.error().message();
            auto expected = before;
            expected.erase(name);
            EXPECT_EQ(entries(sandbox.root()), expected);
        }
    }
}
