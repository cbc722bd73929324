#include <gtest/gtest.h>

#include "support/side_executable.hpp"

// The build puts 7z beside the test binaries, as it does beside the installer.
TEST(SideExecutable, SevenZipIsFoundBesideTheExecutableAndRuns)
{
    const auto path = support::find_side_executable("7z");
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(path->filename(), "7z");
    const auto output = support::run_side_executable("7z", {"i"});
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_NE(output->standard_output.find("7-Zip"), std::string::npos);
}

TEST(SideExecutable, OnlyBareNamesOfShippedProgramsAreAccepted)
{
    for (const char* name : {"", ".", "..", "../bin/sh", "/bin/sh", "sub/7z"}) {
        const auto path = support::find_side_executable(name);
        ASSERT_FALSE(path.has_value()) << name;
        EXPECT_NE(path.error().message().find("not the name of a program shipped"), std::string::npos) << name;
    }
    const auto missing = support::find_side_executable("no-such-tool");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("no-such-tool is missing beside the installer"), std::string::npos);
}
