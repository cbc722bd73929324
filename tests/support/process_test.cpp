#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "support/file_descriptor.hpp"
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
    const auto output = run_shell(
        "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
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
    test_env::ScopedEnv environment("PROCESS_TEST_KEPT", "kept");
    environment.set("PROCESS_TEST_REPLACED", "old");
    support::ProcessOptions options;
    options.environment = {{"PROCESS_TEST_REPLACED", "new"}, {"PROCESS_TEST_ADDED", "a=b"}};
    const auto output = run_shell(
        "printf '%s|%s|%s' \"$PROCESS_TEST_KEPT\" \"$PROCESS_TEST_REPLACED\" \"$PROCESS_TEST_ADDED\"; "
        "env | grep -c '^PROCESS_TEST_REPLACED='",
        options);
    EXPECT_EQ(output.standard_output, "kept|new|a=b1\n");
}

TEST(RunProcess, AProgramThatCannotStartIsAnErrorWithTheSystemsText)
{
    const test_files::TempDir directory;
    const auto script = directory / "script";
    test_files::write_file(script, "#!/bin/sh\nexit 0\n");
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
}

// Libraries open descriptors without close-on-exec; a child must not get them, nor the log file.
TEST(RunProcess, TheChildInheritsNoDescriptorButItsStandardStreams)
{
    std::vector<support::FileDescriptor> held;
    held.emplace_back(::open("/dev/null", O_RDONLY));
    held.emplace_back(::dup(STDOUT_FILENO));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    held.emplace_back(ends[0]);
    held.emplace_back(ends[1]);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    held.emplace_back(pair[0]);
    held.emplace_back(pair[1]);
    // Far above anything the child would open itself, so its own listing cannot hide them.
    held.emplace_back(::dup2(held.front().get(), 250));
    for (const auto& descriptor : held) {
        ASSERT_TRUE(descriptor.valid());
        ASSERT_EQ(::fcntl(descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);
    }

    // ls opens the listed folder itself: one descriptor above 2 is its own.
    const auto output = run_shell("ls -1 /proc/self/fd");

    std::vector<int> listed;
    std::istringstream lines(output.standard_output);
    for (std::string line; std::getline(lines, line);) {
        listed.push_back(std::stoi(line));
    }
    ASSERT_GE(listed.size(), 3u) << output.standard_output << output.standard_error;
    EXPECT_EQ(std::vector<int>(listed.begin(), listed.begin() + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_LE(listed.size(), 4u) << output.standard_output;
    for (const auto& descriptor : held) {
        if (descriptor.get() > 3) {
            EXPECT_EQ(std::count(listed.begin(), listed.end(), descriptor.get()), 0) << descriptor.get();
        }
    }
}

TEST(RunProcess, StartsTheChildInTheWorkingDirectoryAskedFor)
{
    const test_files::TempDir root;
    const auto folder = root / "a *?[x] folder";
    std::filesystem::create_directories(folder);
    support::ProcessOptions options;
    options.working_directory = folder;

    EXPECT_EQ(run_shell("pwd -P", options).standard_output, std::filesystem::canonical(folder).string() + "\n");

    // A child started anywhere else could write where nobody meant it to.
    options.working_directory = root / "missing";
    const auto missing = support::run_process("pwd", {}, options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(ExecutableDir, IsTheFolderOfTheRunningTestBinary)
{
    auto directory = support::executable_dir();
    ASSERT_TRUE(directory.has_value()) << directory.error().message();
    EXPECT_TRUE(directory->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*directory / "support_tests"));
}
