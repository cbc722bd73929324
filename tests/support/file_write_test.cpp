#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/temp_dir.hpp"
#include "support/file_write.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(FileWrite, ReplacesTheWholeFileWithTheModeAskedForAndLeavesNothingBeside)
{
    const test_files::TempDir dir;
    const fs::path target = dir.path() / "record.json";
    test_files::write_file(target, std::string(10000, 'o'));
    const mode_t mask = ::umask(0022);

    ASSERT_TRUE(support::write_file_atomically(target, "new", 0600).has_value());
    ::umask(mask);

    EXPECT_EQ(test_files::read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(FileWrite, AFailedWriteLeavesTheOldContentAndSaysWhy)
{
    const test_files::TempDir dir;
    const fs::path target = dir.path() / "record";
    test_files::write_file(target, "old");
    // The temporary lands on a device that is always full.
    fs::create_symlink("/dev/full", dir.path() / "record.new");

    const auto full = support::write_file_through(dir.path() / "record.new", target, "new content");
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().disk_full()) << full.error().message();
    EXPECT_EQ(test_files::read_file(target), "old");

    const auto missing = support::write_file_atomically(dir.path() / "no-such-folder" / "record", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "cannot write " + (dir.path() / "no-such-folder" / "record").string() + ": No such file or directory");
}

} // namespace
