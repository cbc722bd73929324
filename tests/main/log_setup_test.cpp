/*
 * Checks the layout of a log line and the file behind it: where it is placed, when an old one is
 * dropped, which levels pass, and who can read or inherit it. Loggers are reached by target name
 * through support::log::get and share one process-wide configuration. Tests that open a file
 * therefore call support::log::configure at the end to put the level back to info before their
 * temporary folder goes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <spdlog/details/log_msg.h>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "download/log_target.hpp"
#include "main/log_setup.hpp"
#include "main/log_target.hpp"
#include "parser/log_target.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::TempDir;

TEST(LogLine, HasTheExactLayoutWithUtcTimeWhateverTheTimeZone)
{
    {
        // Tokyo is nine hours ahead of UTC, so a formatter using local time would print 17:15:42
        // instead of 08:15:42. The inner block ends the override before the last tzset below.
        test_env::ScopedEnv zone("TZ", "Asia/Tokyo");
        tzset();
        std::tm when{};
        // Months count from 0 in std::tm, so 4 is May.
        when.tm_year = 2024 - 1900;
        when.tm_mon = 4;
        when.tm_mday = 1;
        when.tm_hour = 8;
        when.tm_min = 15;
        when.tm_sec = 42;
        // timegm reads the fields as UTC; mktime would take them as Tokyo time and shift the
        // expected hour.
        const auto time = std::chrono::system_clock::from_time_t(timegm(&when));
        struct Case {
            spdlog::level::level_enum level;
            std::string target;
            std::string message;
            std::string line;
        };
        const std::vector<Case> cases = {
            {spdlog::level::info, "online_installer", "quit app",
             "[2024-05-01][08:15:42][online_installer][INFO] quit app\n"},
            {spdlog::level::err, "online_installer::download", "download error",
             "[2024-05-01][08:15:42][online_installer::download][ERROR] download error\n"},
            {spdlog::level::warn, "online_installer::parser", "two\nlines",
             "[2024-05-01][08:15:42][online_installer::parser][WARN] two\nlines\n"},
            {spdlog::level::debug, "online_installer::util", "",
             "[2024-05-01][08:15:42][online_installer::util][DEBUG] \n"},
        };
        auto formatter = support::log::make_line_formatter();
        for (const auto& c : cases) {
            // log_msg keeps views of the target and the text rather than copies, so both must
            // outlive the format call; here they belong to `cases`.
            spdlog::details::log_msg message(time, spdlog::source_loc{}, c.target, c.level, c.message);
            spdlog::memory_buf_t buffer;
            formatter->format(message, buffer);
            EXPECT_EQ(fmt::to_string(buffer), c.line);
        }
    }
    // The C library takes the zone from TZ only when asked, after the old value is back too.
    tzset();
}

TEST(LogFile, SizeLimitDeletesOnlyFilesLargerThan40000Bytes)
{
    // The two sizes sit on either side of the limit: a file of exactly 40000 bytes is kept and
    // written on, one byte more and it is replaced.
    for (const auto& [size, kept] : std::vector<std::pair<std::size_t, bool>>{{40000, true}, {40001, false}}) {
        TempDir dir;
        const auto file = dir.path() / "Logs" / "installer.log";
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the full size is on disk
        // before set-up looks at it.
        std::ofstream(file) << std::string(size, 'x');
        ASSERT_TRUE(installer::setup_logging_to(file, false));
        support::log::get(installer::log_target)->info("fresh line");
        // Read while the log is still open, so the line has to reach the file without waiting for
        // a close.
        const auto content = read_file(file);
        EXPECT_EQ(content.starts_with(std::string(size, 'x')), kept) << size;
        EXPECT_TRUE(content.ends_with("[online_installer][INFO] fresh line\n")) << size;
        support::log::configure({}, spdlog::level::info);
    }
}

TEST(LogFile, DebugLinesPassOnlyWithTheDebugArgument)
{
    for (const bool debug : {false, true}) {
        TempDir dir;
        const auto file = dir.path() / "installer.log";
        // "--debug" is found behind another argument, while "--debugx" must not count, so the
        // match is on the whole word and not on its beginning.
        const std::vector<std::string> arguments = debug ? std::vector<std::string>{"installer", "x", "--debug"}
                                                         : std::vector<std::string>{"installer", "--debugx"};
        ASSERT_TRUE(installer::setup_logging_to(file, installer::debug_requested(arguments)));
        // A logger made before set-up follows the level too.
        support::log::get(download::log_target)->debug("chunk written");
        support::log::get(download::log_target)->info("part done");
        const auto content = read_file(file);
        EXPECT_EQ(content.find("[DEBUG] chunk written") != std::string::npos, debug);
        EXPECT_NE(content.find("[INFO] part done"), std::string::npos);
        support::log::configure({}, spdlog::level::info);
    }
}

TEST(LogFile, IsPlacedUnderHomeLibraryLogsAndAUncreatableFolderFails)
{
    TempDir dir;
    // Set before setup_logging runs, as the path is built from HOME; the second half of the test
    // changes it for the same reason.
    test_env::ScopedEnv home("HOME", dir.path().string());
    const std::vector<std::string> arguments = {"installer"};
    auto file = installer::setup_logging(arguments);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(*file, dir.path() / "Library/Logs/com.vellora.tonemill.converter.installer" /
                         "Vellora Tonemill Converter Installer.log");
    EXPECT_TRUE(fs::exists(*file));
    support::log::configure({}, spdlog::level::info);

    // A regular file where the Library folder should be makes the folder impossible to create.
    TempDir blocked;
    std::ofstream(blocked.path() / "Library") << "not a folder";
    home.set("HOME", blocked.path().string());
    auto refused = installer::setup_logging(arguments);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("could not create the log folder"), std::string::npos);
}

TEST(LogFile, LinesFromManyThreadsNeverInterleave)
{
    TempDir dir;
    const auto file = dir.path() / "installer.log";
    ASSERT_TRUE(installer::setup_logging_to(file, false));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value, since the loop goes on changing `t` while the thread
        // runs.
        writers.emplace_back([t] {
            auto logger = support::log::get(parser::log_target);
            for (int i = 0; i < 200; ++i) {
                // Each thread fills its lines with a letter of its own, writer 2 with a hundred
                // c's, so a piece of another thread's line stands out.
                logger->info("writer {} line {} {}", t, i, std::string(100, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    support::log::configure({}, spdlog::level::info);
    std::istringstream lines(read_file(file));
    // \2{99} asks for the captured letter 99 more times, 100 in all. A line with two writers'
    // letters mixed fails the match.
    const std::regex shape(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[online_installer::parser\]\[INFO\] writer (\d) line \d+ ([a-d])\2{99})");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
    }
    // Four writers with 200 lines each make 800; a lost line or one broken in two changes the
    // count.
    EXPECT_EQ(count, 800);
}

// The log stays open for the whole run; a child the installer or a library starts must not get it.
TEST(LogFile, IsOpenWithCloseOnExec)
{
    TempDir dir;
    const auto file = dir.path() / "close-on-exec.log";
    ASSERT_TRUE(installer::setup_logging_to(file, false));

    std::vector<int> flags;
    // Linux lists the process's open descriptors here as links named by number, which finds the
    // log's descriptor without help from the logger. The link shows the resolved path, so the
    // comparison needs a temporary folder whose path has no symlinks.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, a link that can't be read gives an empty path, which doesn't match,
        // instead of an exception.
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == file) {
            flags.push_back(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD));
        }
    }
    support::log::configure({}, spdlog::level::info);

    // Has to stop the test when it fails, because front() on an empty vector is undefined.
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_NE(flags.front() & FD_CLOEXEC, 0);
}

TEST(LogFile, IsTheUsersAloneNewOrLeftByAnOlderRun)
{
    for (const bool existed : {false, true}) {
        TempDir dir;
        const auto file = dir.path() / "Logs" / "installer" / "installer.log";
        fs::create_directories(file.parent_path());
        // The folder is opened to others on purpose, whatever the umask, so finding 0700 later
        // proves that set-up tightened a folder that already existed.
        fs::permissions(file.parent_path(), fs::perms(0755));
        if (existed) {
            std::ofstream(file) << "an older run\n";
            // Creating a file with a narrow mode has no effect on one that exists; starting from
            // 0644 checks that set-up also changes an old file's permissions.
            fs::permissions(file, fs::perms(0644));
        }
        ASSERT_TRUE(installer::setup_logging_to(file, false));
        support::log::get(installer::log_target)->info("a line");
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << existed;
        EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms(0700)) << existed;
        // The old text is far below the size limit, so it must survive: the permissions are
        // changed in place and not by starting a new file.
        EXPECT_EQ(read_file(file).starts_with("an older run\n"), existed);
        support::log::configure({}, spdlog::level::info);
    }
}
