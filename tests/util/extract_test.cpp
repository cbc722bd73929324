#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/log_capture.hpp"
#include "sandbox.hpp"
#include "support/process.hpp"
#include "util/extract.hpp"

namespace {

namespace fs = std::filesystem;

const std::string seven_zip = std::string(TEST_BIN_DIR) + "/7z";

// A bundle as the installer receives one: an executable, a relative symbolic link and plain data.
void make_bundle(const fs::path& folder)
{
    fs::create_directories(folder / "App.app" / "bin");
    util_test::write_file(folder / "App.app" / "bin" / "tool", "#!/bin/sh\necho tool\n");
    fs::permissions(folder / "App.app" / "bin" / "tool", fs::perms(0755));
    fs::create_symlink("bin/tool", folder / "App.app" / "link");
    util_test::write_file(folder / "App.app" / "readme.txt", "new");
}

void run_in(const fs::path& folder, const std::string& script, const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{"-c", "cd \"$0\" && " + script, folder.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto run = support::run_process("sh", all);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
}

void write_stand_in(const fs::path& path, const std::string& script, fs::perms mode = fs::perms(0755))
{
    util_test::write_file(path, script);
    fs::permissions(path, mode);
}

} // namespace

TEST(Extract, UnpacksSevenZipAndZipKeepingLinksAndExecutables)
{
    struct Case {
        std::string kind;
        std::string pack; // run in the bundle's folder with $1 the archive
    };
    for (const auto& [kind, pack] : std::vector<Case>{
             {"7z", "\"" + seven_zip + "\" a -snl \"$1\" App.app"},
             {"zip", "zip -qry \"$1\" App.app"},
         }) {
        SCOPED_TRACE(kind);
        util_test::Sandbox sandbox;
        make_bundle(sandbox / "source");
        const auto archive = sandbox / ("bundle." + kind);
        run_in(sandbox / "source", pack, {archive.string()});
        // A destination with a space, holding an older copy that must be overwritten.
        const auto destination = sandbox / "Applications folder";
        fs::create_directories(destination / "App.app");
        util_test::write_file(destination / "App.app" / "readme.txt", "old");
        const test_log::LogCapture log;

        const auto extracted = util::extract_with_progress(archive, destination);

        ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
        EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] command exit status Some(0)"));
        const auto bundle = destination / "App.app";
        EXPECT_EQ(util_test::read_file(bundle / "readme.txt"), "new");
        EXPECT_EQ(util_test::read_file(bundle / "bin" / "tool"), "#!/bin/sh\necho tool\n");
        EXPECT_NE(fs::status(bundle / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
        ASSERT_TRUE(fs::is_symlink(bundle / "link"));
        EXPECT_EQ(fs::read_symlink(bundle / "link"), "bin/tool");
    }
}

TEST(Extract, RefusesWhatIsNeitherSevenZipNorZipWithoutWritingAnything)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    for (const auto& [name, bytes, message] : std::vector<Case>{
             {"three bytes", std::string("7z\xBC", 3), "failed to fill whole buffer"},
             {"empty", "", "failed to fill whole buffer"},
             {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "Unknown file format."},
             {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00", 12) + std::string(8, '\0'),
              "Unknown file format."},
             {"text", "hello world", "Unknown file format."},
         }) {
        SCOPED_TRACE(name);
        util_test::Sandbox sandbox;
        util_test::write_file(sandbox / "archive", bytes);
        const auto extracted = util::extract_with_progress(sandbox / "archive", sandbox / "out");
        ASSERT_FALSE(extracted.has_value());
        EXPECT_EQ(extracted.error().message(), message);
        EXPECT_FALSE(fs::exists(sandbox / "out"));
    }
}

TEST(Extract, AMissingArchiveGivesTheSystemsText)
{
    util_test::Sandbox sandbox;
    const auto extracted = util::extract_with_progress(sandbox / "missing.7z", sandbox / "out");
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "No such file or directory");
}

TEST(Extract, ABrokenSevenZipArchiveReachesSevenZipAndItsExitCodeIsAnError)
{
    util_test::Sandbox sandbox;
    // The 7z magic with wrong version bytes: the first four bytes alone decide that 7z gets it.
    util_test::write_file(sandbox / "broken.7z", std::string("7z\xBC\xAF\x00\x00garbage", 13));
    const test_log::LogCapture log;

    const auto extracted = util::extract_with_progress(sandbox / "broken.7z", sandbox / "out");

    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "7z exited with code 2");
    EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] command exit status Some(2)"));
}

TEST(Extract, SevenZipThatIsMissingStoppedOrUnrunnableFails)
{
    util_test::Sandbox sandbox;
    util_test::write_file(sandbox / "archive.7z", "unused");
    write_stand_in(sandbox / "killed", "#!/bin/sh\nkill -KILL $$\n");
    write_stand_in(sandbox / "not-executable", "#!/bin/sh\nexit 0\n", fs::perms(0644));
    struct Case {
        std::string program;
        std::string message;
        std::string logged;
    };
    for (const auto& [program, message, logged] : std::vector<Case>{
             {"missing", "failed to create `7z` binary command", ""},
             {"killed", "7z was killed by signal 9", "command exit status None"},
             {"not-executable", "exec 7z error", "Permission denied"},
         }) {
        SCOPED_TRACE(program);
        const test_log::LogCapture log;
        const auto extracted = util::extract_with_7z_at(sandbox / program, sandbox / "archive.7z", sandbox / "out");
        ASSERT_FALSE(extracted.has_value());
        EXPECT_EQ(extracted.error().message(), message);
        if (!logged.empty()) {
            EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] " + logged));
        }
    }
}
