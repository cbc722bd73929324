/*
 * Tests the checks made before an installation downloads or replaces anything: whether the machine
 * suits the release, whether the disks have room, and whether the app is running. The checks are
 * first called directly, with machine names and disk sizes supplied by the test. StandInApp then
 * starts a real process from inside the bundle for the tests of settle_running_app. The last tests
 * publish a feed on the sandbox's server and call run_install, where the requests the server
 * received show whether a run stopped before the archive.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "install/pipeline.hpp"
#include "install/preflight.hpp"
#include "install_test_support.hpp"
#include "util/digest.hpp"
#include "util/machine.hpp"
#include "util/running_app.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using install_test::SampleProduct;
using install_test::write_file;
using installer::Clearance;
using installer::WhenAppRunning;
using support::FailureKind;

TEST(Preflight, TheMachineMustBeOneTheReleaseNames)
{
    struct Case {
        std::vector<std::string> architectures;
        std::string minimum;
        std::string system;
        std::string machine;
        std::optional<FailureKind> refused;
    };
    // Versions are compared number by number: 6.10 is later than 6.9.2 because 10 is greater than
    // 9, though as text it would sort first. An empty list or minimum asks for nothing, and an
    // unknown system version passes like an unknown machine. The last row fails both checks (arm64
    // against x86_64, 99 against 13.6.1) and expects the processor to be the one reported.
    const std::vector<Case> cases = {
        {{}, "", "6.1.0", "x86_64", std::nullopt},
        {{"arm64", "x86_64"}, "", "6.1.0", "x86_64", std::nullopt},
        {{"arm64"}, "", "6.1.0", "x86_64", FailureKind::unsupported_architecture},
        {{"arm64"}, "", "6.1.0", "", std::nullopt}, // a machine that cannot be told lets it through
        {{}, "6.1", "6.1.0", "x86_64", std::nullopt},
        {{}, "6.10", "6.9.2", "x86_64", FailureKind::unsupported_system},
        {{}, "14.0", "13.6.1", "arm64", FailureKind::unsupported_system},
        {{}, "14.0", "", "arm64", std::nullopt},
        {{}, "fourteen", "13.6.1", "arm64", std::nullopt}, // the maker's mistake is not the user's
        {{"arm64"}, "99", "13.6.1", "x86_64", FailureKind::unsupported_architecture},
    };
    for (const auto& c : cases) {
        parser::Config config{.version = "1.2.0"};
        config.architectures = c.architectures;
        config.minimum_system_version = c.minimum;
        const auto checked = installer::check_machine("Tonemill", config, c.system, c.machine);
        const std::string what = c.minimum + " on " + c.system + ", " + c.machine;
        if (!c.refused) {
            EXPECT_TRUE(checked.has_value()) << what << ": " << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << what;
        EXPECT_EQ(checked.error().kind(), *c.refused) << what;
    }
    parser::Config config{.version = "1.2.0"};
    config.minimum_system_version = "14.0";
    // The whole sentence is compared, since a user reads it: it has to give both the version
    // needed and the one found.
    EXPECT_EQ(installer::check_machine("Tonemill", config, "13.6.1", "arm64").error().message(),
              "Tonemill 1.2.0 needs system version 14.0 or later; this computer has 13.6.1");
    config = parser::Config{.version = "1.2.0"};
    config.architectures = {"arm64"};
    EXPECT_EQ(installer::check_machine("Tonemill", config, "13.6.1", "x86_64").error().message(),
              "Tonemill 1.2.0 is not made for this computer's processor (x86_64); it runs on arm64");
}

// Folders on one file system share its free space: each need fits alone, not all together.
TEST(Preflight, NeedsOfFoldersOnOneDiskAreAddedUp)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    struct Case {
        // The first number tells which file system a folder is on, the second how many bytes are
        // free there. A folder missing from the map is one whose space cannot be read.
        std::map<std::string, util::DiskSpace> disks;
        std::optional<std::string> refused_folder;
    };
    // With the needs below, three folders on one disk want 60 + 10 + 50 = 120 MiB and 100 are
    // free, so the first row is refused under the name of the first folder. Moving /apps to disk 2
    // leaves 70 of 100 and 50 of 100, which fits. In the third row disk 1 has room, but /apps
    // wants 50 where 40 are free. Space that cannot be read does not stop the installation.
    const std::vector<Case> cases = {
        {{{"/cache", {1, 100 * mib}}, {"/components", {1, 100 * mib}}, {"/apps", {1, 100 * mib}}}, "/cache"},
        {{{"/cache", {1, 100 * mib}}, {"/components", {1, 100 * mib}}, {"/apps", {2, 100 * mib}}}, std::nullopt},
        {{{"/cache", {1, 200 * mib}}, {"/components", {1, 200 * mib}}, {"/apps", {2, 40 * mib}}}, "/apps"},
        {{{"/cache", {1, 1000 * mib}}, {"/components", {1, 1000 * mib}}}, std::nullopt}, // /apps unreadable
    };
    const std::vector<installer::SpaceNeed> needs = {
        {"/cache", 60 * mib}, {"/components", 10 * mib}, {"/apps", 50 * mib}};
    for (const auto& c : cases) {
        // The lookup is passed in as a function, so check_space can be tested without filling a
        // real disk.
        const auto checked =
            installer::check_space(needs, [&](const fs::path& folder) -> support::Result<util::DiskSpace> {
                const auto disk = c.disks.find(folder.string());
                if (disk == c.disks.end()) {
                    return support::fail("cannot read the free space of {}", folder.string());
                }
                return disk->second;
            });
        if (!c.refused_folder) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << *c.refused_folder;
        EXPECT_EQ(checked.error().kind(), FailureKind::not_enough_space);
        EXPECT_TRUE(checked.error().message().starts_with("The disk is full: no space left to write " +
                                                          *c.refused_folder + "/: the installation needs "))
            << checked.error().message();
    }
}

TEST(Preflight, TheBundleNeedsItsUnpackedSizeElseItsArchiveSize)
{
    parser::Config config{.version = "1.2.0"};
    // The cache holds every archive, 30 + 7 = 37 bytes. The components folder takes the 7 of the
    // part that is not the installer, and the apps folder takes the 30 of the installer's archive
    // until an unpacked size is known.
    config.componments = {{.role = "installer", .size = 30}, {.role = "effects", .size = 7}};
    auto needs = installer::space_needs(config, "/cache", "/components", "/apps");
    ASSERT_EQ(needs.size(), 3U);
    EXPECT_EQ(needs[0].bytes, 37U);
    EXPECT_EQ(needs[1].bytes, 7U);
    EXPECT_EQ(needs[2].bytes, 30U);
    // A stated unpacked size replaces the archive size for the apps folder: 90 bytes instead of
    // 30.
    config.unpacked_size = 90;
    needs = installer::space_needs(config, "/cache", "/components", "/apps");
    EXPECT_EQ(needs[2].bytes, 90U);
}

// A stand-in for the installed app: a program copied into the bundle and started from there, so
// that its executable lies inside the bundle as a real app's does.
class StandInApp {
public:
    // Copies the program, starts it and returns once running_processes finds it, so a test can
    // count on the app being seen. The copy keeps the program's file name, so /bin/sleep becomes
    // Contents/MacOS/sleep. The wait is bounded at 500 tries of 10 ms, about 5 seconds.
    StandInApp(const fs::path& bundle, const std::string& program, std::vector<std::string> arguments)
    {
        const fs::path executable = bundle / "Contents" / "MacOS" / fs::path(program).filename();
        fs::create_directories(executable.parent_path());
        fs::copy_file(program, executable, fs::copy_options::overwrite_existing);
        fs::permissions(executable, fs::perms(0755));
        // A program expects its own path as its first argument.
        arguments.insert(arguments.begin(), executable.string());
        // posix_spawn wants an array of char pointers that ends with a null. The pointers lead
        // into the strings of arguments, so that vector must not change between here and the call.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // Running once its executable shows: exec has happened.
        for (int tries = 0; tries < 500 && util::running_processes(bundle).empty(); ++tries) {
            ::usleep(10'000);
        }
    }

    // Waits until the program ignores SIGTERM, as a shell does once it has run its trap: a request
    // to quit before that would end it.
    void wait_until_it_ignores_quit() const
    {
        for (int tries = 0; tries < 500; ++tries) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            for (std::string line; std::getline(status, line);) {
                // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15 on
                // Linux, so a mask of 4000 shifted right by 14 gives 1. The 7 skips the label, and
                // stoull skips the tab after it.
                if (line.starts_with("SigIgn:") &&
                    ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1U) != 0) {
                    return;
                }
            }
            ::usleep(10'000);
        }
        // Records the failure without ending the test, so the caller goes on and its own checks
        // are reported too.
        ADD_FAILURE() << "the stand-in never ignored SIGTERM";
    }
    // A copy would kill and wait for the same process a second time.
    StandInApp(const StandInApp&) = delete;
    StandInApp& operator=(const StandInApp&) = delete;
    ~StandInApp()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

class RunningApp : public install_test::InstallSandbox {
protected:
    install_test::RecordingSink sink;

    // Builds a run whose policy is set directly, without a policy file. The timeout of 1 second
    // keeps the cases short in which the app does not quit.
    installer::Run run_with(std::optional<WhenAppRunning> choice, bool unattended, std::uint64_t timeout = 1,
                            bool force = false)
    {
        auto run = installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml")));
        run.policy.when_app_running = choice;
        run.policy.quit_timeout_seconds = timeout;
        run.policy.force_quit_after_timeout = force;
        run.unattended = unattended;
        return run;
    }
};

TEST_F(RunningApp, IsFoundByItsExecutableInsideTheBundleOnly)
{
    const StandInApp app(bundle, "/bin/sleep", {"30"});
    // The exact list is compared, so a process outside the bundle, such as the test itself, must
    // not be in it.
    EXPECT_EQ(util::running_processes(bundle), std::vector<pid_t>{app.pid()});
    // Another bundle whose name begins the same is another app.
    EXPECT_TRUE(util::running_processes(apps_dir / "Vellora Tonemill").empty());
    // A bundle that does not exist gives an empty list and not an error.
    EXPECT_TRUE(util::running_processes(apps_dir / "Missing.app").empty());
}

TEST_F(RunningApp, EachPolicyEndsAsItSays)
{
    struct Case {
        std::string name;
        std::optional<WhenAppRunning> choice;
        bool unattended;
        bool ignores_quit;
        bool force;
        // Being cleared does not mean that the app has quit: defer clears the run while the app
        // keeps running.
        std::optional<Clearance> cleared; // absent: a running-app failure
        bool shown;                       // the window heard app_running
    };
    // Only the row with a window and no policy expects the event; a policy that has chosen leaves
    // nothing to ask. The two rows in which the app ignores the request differ in force alone:
    // without it the run fails and the app lives on, with it the app is ended and the installation
    // may go ahead.
    const std::vector<Case> cases = {
        {"window, no policy: the page asks the person", std::nullopt, false, false, false, std::nullopt, true},
        {"fail, silent", WhenAppRunning::fail, true, false, false, std::nullopt, false},
        {"wait, silent, nobody quits it", WhenAppRunning::wait, true, false, false, std::nullopt, false},
        {"quit: the app takes the request", WhenAppRunning::quit, true, false, false, Clearance::install, false},
        {"quit: the app ignores it", WhenAppRunning::quit, true, true, false, std::nullopt, false},
        {"quit: ignored, then ended", WhenAppRunning::quit, true, true, true, Clearance::install, false},
        {"defer", WhenAppRunning::defer, true, false, false, Clearance::defer, false},
    };
    for (const auto& c : cases) {
        install_test::RecordingSink events;
        // The shell ignores SIGTERM and loops for good, so only a forced end stops it. Plain sleep
        // ends at the first SIGTERM, and otherwise lives for 30 seconds: the wait row has to give
        // up sooner than that to find it still running.
        const StandInApp app = c.ignores_quit
                                   ? StandInApp(bundle, "/bin/sh", {"-c", "trap '' TERM; while :; do sleep 1; done"})
                                   : StandInApp(bundle, "/bin/sleep", {"30"});
        if (c.ignores_quit) {
            app.wait_until_it_ignores_quit();
        }
        const auto cleared =
            installer::settle_running_app(events, run_with(c.choice, c.unattended, 1, c.force), bundle);
        if (c.cleared) {
            ASSERT_TRUE(cleared.has_value()) << c.name << ": " << cleared.error().message();
            EXPECT_EQ(*cleared, *c.cleared) << c.name;
        } else {
            ASSERT_FALSE(cleared.has_value()) << c.name;
            EXPECT_EQ(cleared.error().kind(), FailureKind::running_app) << c.name;
        }
        EXPECT_EQ(
            events.payloads(installer::app_running_event),
            c.shown ? std::vector<std::string>{R"({"name":"Vellora Tonemill Converter"})"} : std::vector<std::string>{})
            << c.name;
        const bool quit = c.cleared == Clearance::install;
        EXPECT_EQ(util::running_processes(bundle).empty(), quit) << c.name;
    }
}

TEST_F(RunningApp, NoneRunningInstallsWhateverThePolicy)
{
    install_test::RecordingSink events;
    // fail is the strictest choice, so passing with it shows that the policy is not consulted when
    // nothing is running.
    const auto cleared = installer::settle_running_app(events, run_with(WhenAppRunning::fail, true), bundle);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(*cleared, Clearance::install);
}

// A refusal before the download: the feed is read, and not one byte of the archive is asked for.
class RefusedRelease : public install_test::InstallSandbox {
protected:
    install_test::RecordingSink sink;

    // Puts a feed and its archive on the server. extra goes between two entries of the YAML, so it
    // has to be empty or made of whole lines that end with a line break. The digest is taken from
    // the archive on disk and the size from the body served, so both must describe the same bytes.
    void publish(const std::string& extra)
    {
        const auto entry = product.installer_entry();
        const fs::path archive = temp.path() / "product" / "tonemill.7z";
        server.put("/latest-mac.yml", "version: 1.2.0\n" + extra +
                                          "files:\n  - url: files/tonemill-1.2.0.7z\n    sha512: " +
                                          util::calc_sha512(archive, true).value() +
                                          "\n    size: " + std::to_string(entry.body.size()) + "\ncomponments: []\n");
        server.put(entry.path, entry.body);
    }

    // Tells whether the server was asked for anything under /files/, where the feed places the
    // archive. The feed itself lies outside that folder and does not count.
    [[nodiscard]] bool archive_requested() const
    {
        return std::ranges::any_of(server.requests(),
                                   [](const auto& request) { return request.path.starts_with("/files/"); });
    }
};

TEST_F(RefusedRelease, IsRefusedBeforeAnyByteOfTheArchive)
{
    struct Case {
        std::string extra;
        FailureKind kind;
    };
    // Each requirement is one that the test machine is expected to miss. The unpacked size of
    // 18000000000000000000 still fits an unsigned 64-bit number, whose limit is about 18.4 times
    // 10 to the 18th, so it is refused as too large for the disk and not as unreadable.
    const std::vector<Case> cases = {
        {"architectures:\n  - sparc64\n", FailureKind::unsupported_architecture},
        {"minimumSystemVersion: \"999.0\"\n", FailureKind::unsupported_system},
        // More than any disk of a test machine holds.
        {"unpackedSize: 18000000000000000000\n", FailureKind::not_enough_space},
    };
    // The refused feeds come before the one that installs, because the loop also checks that no
    // bundle exists and the fixture has only one.
    for (const auto& c : cases) {
        publish(c.extra);
        const auto run = installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml")));
        const auto installed = installer::run_install(sink, run);
        ASSERT_FALSE(installed.has_value()) << c.extra;
        EXPECT_EQ(installed.error().kind(), c.kind) << installed.error().message();
        EXPECT_FALSE(archive_requested()) << c.extra;
        EXPECT_FALSE(fs::exists(bundle)) << c.extra;
    }
    // The same feed with requirements this machine meets installs.
    publish("architectures:\n  - " + util::machine_architecture() +
            "\nminimumSystemVersion: \"1.0\"\nunpackedSize: 1000\n");
    const auto installed =
        installer::run_install(sink, installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml"))));
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    EXPECT_TRUE(fs::exists(bundle / "Contents" / "MacOS" / "tonemill"));
}

TEST_F(RefusedRelease, ARunningAppStopsTheRunBeforeTheDownloadAndDeferDownloadsOnly)
{
    publish("");
    auto run = installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml")));
    run.policy.when_app_running = WhenAppRunning::fail;
    const StandInApp app(bundle, "/bin/sleep", {"30"});
    auto installed = installer::run_install(sink, run);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind(), FailureKind::running_app);
    EXPECT_FALSE(archive_requested());

    // The same run is tried again with the app still open. A deferred run also returns a failure,
    // but one of its own kind, so a caller can tell it from a refusal.
    run.policy.when_app_running = WhenAppRunning::defer;
    installed = installer::run_install(sink, run);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind(), FailureKind::deferred) << installed.error().message();
    // This also proves that archive_requested notices a real download, without which the negative
    // checks above would mean little.
    EXPECT_TRUE(archive_requested());
    // The running app's bundle is not touched.
    EXPECT_FALSE(fs::exists(bundle / "Contents" / "Info.plist"));
    // The program of the running app is still in its place after the download.
    EXPECT_TRUE(fs::exists(bundle / "Contents" / "MacOS" / "sleep"));
}

} // namespace
