// The system's helper programs come from fixed places, never from PATH.
#include "util/system_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/scoped_env.hpp"
#include "common/stand_ins.hpp"
#include "common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SystemHelpers, ComeFromFixedLocationsWhateverPathSays)
{
    // Stand-ins of the same names first on PATH must make no difference.
    test_env::ScopedEnv environment;
    environment.set("PATH", test_programs::path_with_stand_ins());

    // An empty folder argument stands for the fixed locations; a non-empty one, as in the next
    // test, replaces them.
    const auto shell = util::system_helper_in("", "sh");
    ASSERT_TRUE(shell) << shell.error().message();
    EXPECT_EQ(*shell, fs::path("/bin/sh"));
    // These programs belong to different systems and may not be installed, so both outcomes count:
    // a found helper must have the fixed path, and an error must name that path, which shows that
    // PATH was not searched.
    for (const auto& [name, location] :
         {std::pair{"pkexec", "/usr/bin/pkexec"}, std::pair{"xdg-open", "/usr/bin/xdg-open"},
          std::pair{"open", "/usr/bin/open"}, std::pair{"osascript", "/usr/bin/osascript"}}) {
        const auto found = util::system_helper_in("", name);
        if (found) {
            EXPECT_EQ(*found, fs::path(location)) << name;
        } else {
            EXPECT_TRUE(found.error().message().starts_with(std::string(location) + " is missing or cannot be run"))
                << found.error().message();
        }
    }
    // Names outside the known list are refused, even for a program that the system may well have.
    const auto unknown = util::system_helper_in("", "bash");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "bash is not a helper program the installer uses");
}

TEST(SystemHelpers, ATestBuildsFolderReplacesTheLocationsAndAMissingOneIsNamed)
{
    const auto stand_in = util::system_helper_in(test_programs::stand_ins.string(), "pkexec");
    ASSERT_TRUE(stand_in) << stand_in.error().message();
    EXPECT_EQ(*stand_in, test_programs::stand_ins / "pkexec");

    test_files::TempDir empty;
    // The folder replaces the fixed locations altogether: with pkexec absent from it, there is no
    // fallback to /usr/bin/pkexec, and the error names the path tried and what the helper is for.
    const auto missing = util::system_helper_in(empty.path().string(), "pkexec");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), (empty.path() / "pkexec").string() +
                                             " is missing or cannot be run; it is needed to ask for "
                                             "administrator rights");
    // The unit tests' own build names the stand-ins.
    EXPECT_EQ(util::system_helper("xdg-open").value(), test_programs::stand_ins / "xdg-open");
}

} // namespace
