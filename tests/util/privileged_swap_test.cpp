/*
 * Runs the swap's shell script directly through /bin/sh, without an authorisation dialog or root,
 * and checks what it leaves on disk. Each case builds a staged bundle, an old bundle at the target
 * and a folder holding a fake mv; that folder leads PATH, and environment variables tell the fake
 * when to interfere. The first case shows the normal swap, the second the refusal when the target
 * gets occupied halfway.
 */
#include "util/privileged_swap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "common/temp_dir.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// The root script run as it is by the authorisation helper, with an `mv` on PATH that can make a
// folder appear at the target just before the new bundle moves there, as another program could.
TEST(PrivilegedSwap, NeverMovesTheNewBundleIntoAFolderThatAppearedAtTheTarget)
{
    const struct {
        std::string name;
        bool folder_appears;
    } cases[] = {{"nothing in the way", false}, {"a folder appears at the target", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const test_files::TempDir dir;
        const fs::path staged = dir.path() / "staging" / "Foo.app";
        const fs::path target = dir.path() / "apps" / "Foo.app";
        const fs::path aside = dir.path() / "apps" / ".Foo.app.aside";
        const fs::path copy = dir.path() / "apps" / ".Foo.app.copy";
        test_files::write_file(staged / "Contents" / "new", "new");
        test_files::write_file(target / "Contents" / "old", "old");
        const fs::path tools = dir.path() / "tools";
        // The fake compares mv's second argument with MOVED, the new bundle inside the copy
        // folder, so other moves pass through unchanged. An empty APPEAR_AT switches the
        // interference off. The absolute /bin/mv keeps the fake from finding itself on PATH.
        test_files::write_file(tools / "mv",
                               "#!/bin/sh\n"
                               "if [ -n \"$APPEAR_AT\" ] && [ \"$2\" = \"$MOVED\" ]; then mkdir \"$APPEAR_AT\"; fi\n"
                               "exec /bin/mv \"$@\"\n");
        fs::permissions(tools / "mv", fs::perms(0755));

        const util::PrivilegedSwap swap{
            staged, target, aside, copy, static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid())};
        // With sh -c, the word after the script becomes $0, so the swap's own arguments start at
        // $1.
        std::vector<std::string> arguments{"-c", util::privileged_swap_script(), "sh"};
        for (const auto& argument : util::privileged_swap_arguments(swap)) {
            arguments.push_back(argument);
        }
        const auto ran = support::run_process(
            "/bin/sh", arguments,
            {.environment = {{"PATH", tools.string() + ":/usr/bin:/bin"},
                             {"MOVED", (copy / "Foo.app").string()},
                             {"APPEAR_AT", test.folder_appears ? target.string() : std::string()}}});
        ASSERT_TRUE(ran) << ran.error().message();

        EXPECT_FALSE(fs::exists(copy));
        if (!test.folder_appears) {
            EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
            EXPECT_TRUE(fs::exists(target / "Contents" / "new"));
            EXPECT_FALSE(fs::exists(aside));
            continue;
        }
        EXPECT_EQ(ran->exit_code, 1);
        EXPECT_NE(ran->standard_error.find("cannot move the new bundle to " + target.string()), std::string::npos)
            << ran->standard_error;
        // A plain mv onto an existing folder moves into it, which would leave the bundle at
        // Foo.app/Foo.app.
        EXPECT_FALSE(fs::exists(target / "Foo.app"));
        EXPECT_TRUE(fs::is_empty(target));
        // The old bundle waits aside, where the next run's mend puts it back once the place is free.
        EXPECT_TRUE(fs::exists(aside / "Contents" / "old"));
        EXPECT_NE(ran->standard_error.find(aside.string() + " kept: " + target.string() + " is taken"),
                  std::string::npos);
    }
}

} // namespace
