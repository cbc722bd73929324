#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

support::ProcessOutput run_shell(const std::string& script, const support::ProcessOptions& options = {})
{
    auto result = support::run_process("sh", {"-c", script}, options);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(support::ProcessOutput{});
}

} // namespace

TEST(RunProcess, KeepsStandardOutputAndStandardErrorApart)
{
    const auto output = run_shell("printf out; printf err >&2; printf more");
    EXPECT_EQ(output.standard_output, "outmore");
    EXPECT_EQ(output.standard_error, "err");
    EXPECT_EQ(output.exit_code, 0);
}

TEST(RunProcess, GivesTheExitCode)
{
    EXPECT_EQ(run_shell("exit 3").exit_code, 3);
}

TEST(RunProcess, ASignalLeavesNoExitCodeAndSaysWhichSignal)
{
    const auto output = run_shell("printf before; kill -TERM $$");
    EXPECT_FALSE(output.exit_code.has_value());
    EXPECT_EQ(output.signal, SIGTERM);
    EXPECT_EQ(output.standard_output, "before");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotStallTheChild)
{
    // Far more than a pipe holds on each stream, stderr first: reading one stream to its end
    // before the other would leave the child blocked forever.
    const auto output = run_shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
                                  "head -c 1000000 /dev/zero >&2");
    EXPECT_EQ(output.standard_output.size(), 2000000u);
    EXPECT_EQ(output.standard_error.size(), 4000000u);
    EXPECT_EQ(output.exit_code, 0);
}

TEST(RunProcess, ArgumentsReachTheProgramVerbatimWithoutAShell)
{
    const std::vector<std::string> arguments{"two words", "\"quoted\"", "$HOME", "`id`", "a\\b", "it's", ""};
    auto result = support::run_process("printf", [&] {
        std::vector<std::string> all{"[%s]\\n"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::string expected;
    for (const auto& argument : arguments) {
        expected += "[" + argument + "]\n";
    }
    EXPECT_EQ(result->standard_output, expected);
}

TEST(RunProcess, StandardInputIsEmptyRatherThanInherited)
{
    const auto output = run_shell("cat; printf done");
    EXPECT_EQ(output.standard_output, "done");
}

TEST(RunProcess, EnvironmentChangesAddToTheInheritedOnes)
{
    ::setenv("PROCESS_TEST_KEPT", "kept", 1);
    ::setenv("PROCESS_TEST_REPLACED", "old", 1);
    support::ProcessOptions options;
    options.environment = {{"PROCESS_TEST_REPLACED", "new"}, {"PROCESS_TEST_ADDED", "a=b"}};
    const auto output =
        run_shell("printf '%s|%s|%s' \"$PROCESS_TEST_KEPT\" \"$PROCESS_TEST_REPLACED\" \"$PROCESS_TEST_ADDED\"; "
                  "env | grep -c '^PROCESS_TEST_REPLACED='",
                  options);
    EXPECT_EQ(output.standard_output, "kept|new|a=b1\n");
}

TEST(RunProcess, AProgramThatCannotStartIsAnErrorWithTheSystemsText)
{
    const auto directory = std::filesystem::temp_directory_path() / "process_test_not_executable";
    std::filesystem::create_directories(directory);
    const auto script = directory / "script";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        std::string program;
        std::string message;
    };
    for (const auto& [program, message] : std::vector<Case>{
             {"no-such-program-anywhere", "No such file or directory"},
             {"/nonexistent/dir/tool", "No such file or directory"},
             {script.string(), "Permission denied"},
         }) {
        auto result = support::run_process(program, {});
        ASSERT_FALSE(result.has_value()) << program;
        EXPECT_EQ(result.error().message(), message) << program;
    }
    std::filesystem::remove_all(directory);
}

TEST(ExecutableDir, IsTheFolderOfTheRunningTestBinary)
{
    auto directory = support::executable_dir();
    ASSERT_TRUE(directory.has_value()) << directory.error().message();
    EXPECT_TRUE(directory->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*directory / "support_tests"));
}
