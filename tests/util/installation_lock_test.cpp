/*
 * Checks that the installation lock has one holder at a time, seen from this process through
 * acquire and from another through the flock program, and that it is free again once its holder is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/temp_dir.hpp"
#include "support/process.hpp"
#include "util/installation_lock.hpp"

namespace {

// Whether another process could take the lock right now (util-linux's flock, not waiting).
bool free_for_another_process(const std::filesystem::path& data_dir)
{
    // flock holds the lock just while it runs `true`: exit code 0 means the lock was free, 7 that
    // it is held, and other codes are failures of flock itself.
    const auto run = support::run_process(
        "flock", {"--nonblock", "--conflict-exit-code", "7", (data_dir / "installer.lock").string(), "true"});
    EXPECT_TRUE(run.has_value()) << run.error().message();
    EXPECT_TRUE(run->exit_code == 0 || run->exit_code == 7) << run->standard_error;
    return run->exit_code == 0;
}

} // namespace

TEST(InstallationLock, OneHolderAtATimeInThisProcessAndAcrossProcesses)
{
    test_files::TempDir sandbox;
    // An optional, so that reset can release the lock midway. The lock must also survive the move
    // out of `taken` and the end of that object.
    std::optional<util::InstallationLock> first;
    {
        auto taken = util::InstallationLock::acquire(sandbox.path());
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        first = std::move(*taken);
    }
    EXPECT_FALSE(free_for_another_process(sandbox.path()));

    const auto second = util::InstallationLock::acquire(sandbox.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "Another installation is already running");

    first.reset();
    EXPECT_TRUE(free_for_another_process(sandbox.path()));
    EXPECT_TRUE(util::InstallationLock::acquire(sandbox.path()).has_value());
}

TEST(InstallationLock, AMissingDataFolderIsTheFileSystemsError)
{
    test_files::TempDir sandbox;
    const auto taken = util::InstallationLock::acquire(sandbox / "missing");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message(),
              "cannot open " + (sandbox / "missing" / "installer.lock").string() + ": No such file or directory");
}
