#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tree_snapshot.hpp"
#include "install/install_test_support.hpp"
#include "install/pipeline.hpp"
#include "util/system_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using install_test::Entry;
using install_test::read_file;
using install_test::SampleProduct;
using install_test::write_file;
using nlohmann::ordered_json;

ordered_json state(std::string_view state, ordered_json role, ordered_json progress, ordered_json total)
{
    return {{"state", state}, {"role", role}, {"progress", progress}, {"total_bytes", total}};
}

// Whether `expected` occur in `lines` in this order, with anything in between.
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected)
{
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            std::string all;
            for (const auto& seen : lines) {
                all += seen + "\n";
            }
            return ::testing::AssertionFailure() << "missing or out of order: " << line << "\nlog:\n" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Pipeline : public install_test::InstallSandbox {
protected:
    install_test::RecordingSink sink;
    fs::path data_dir = home / ".local" / "share" / std::string(SampleProduct::name);
    fs::path component_dir = data_dir / std::string(SampleProduct::app_id);
    fs::path cache_dir = data_dir / "installer-cache";

    support::Result<void> run(const installer::InstallTools& tools = {})
    {
        return installer::run_install(
            sink, installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml")), tools));
    }

    // An installed bundle from an earlier version, told apart by a file of its own.
    void install_old_bundle()
    {
        write_file(bundle / "Contents" / "MacOS" / "tonemill", "old version\n");
        write_file(bundle / "Contents" / "old-only.txt", "old\n");
    }
    void expect_old_bundle()
    {
        EXPECT_EQ(names_in(apps_dir), std::vector<std::string>{SampleProduct::bundle_name()});
        EXPECT_EQ(read_file(bundle / "Contents" / "old-only.txt"), "old\n");
        EXPECT_EQ(read_file(bundle / "Contents" / "MacOS" / "tonemill"), "old version\n");
        EXPECT_EQ(names_in(bundle / "Contents"), (std::vector<std::string>{"MacOS", "old-only.txt"}));
    }
    void expect_new_bundle()
    {
        EXPECT_EQ(names_in(apps_dir), std::vector<std::string>{SampleProduct::bundle_name()});
        const fs::path executable = bundle / "Contents" / "MacOS" / "tonemill";
        EXPECT_EQ(read_file(executable), "#!/bin/sh\necho tonemill\n");
        EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none);
        const fs::path link = bundle / "Contents" / "Frameworks" / "Engine.framework" / "Versions" / "Current";
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), "A");
        EXPECT_FALSE(fs::exists(bundle / "Contents" / "old-only.txt"));
    }
};

TEST_F(Pipeline, InstallsBundleAndComponentWritesManifestAndDeletesArchives)
{
    product.publish(server, product.installer_entry(), {product.effects_entry()});

    const auto result = run();

    ASSERT_TRUE(result.has_value()) << result.error().message();
    expect_new_bundle();
    EXPECT_EQ(read_file(component_dir / "effects" / "effect-2.txt"), "effect\n");
    EXPECT_EQ(names_in(cache_dir), std::vector<std::string>{});
    const Entry effects = product.effects_entry();
    EXPECT_EQ(read_file(data_dir / "componments.json"),
              R"({"effects":{"role":"effects","version":"1.0.0","size":)" + std::to_string(effects.body.size()) +
                  R"(,"md5":")" + util::calc_md5(temp.path() / "product" / "effects.zip", false).value() +
                  R"(","path":")" + (component_dir / "effects").string() + R"("}})");
    EXPECT_FALSE(fs::exists(programs.record("pkexec")));

    // Parsing, Downloading from 0 up to 100, then one Installing per component and the installer.
    const std::uint64_t total = product.archive.size() + effects.body.size();
    const auto events = sink.events();
    ASSERT_GE(events.size(), 5u);
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "install_state_changed");
    }
    EXPECT_EQ(events[0].payload, state("Parsing", nullptr, nullptr, nullptr));
    EXPECT_EQ(events[1].payload, state("Downloading", nullptr, 0, 0));
    double last = 0;
    for (std::size_t i = 2; i + 2 < events.size(); ++i) {
        const auto& payload = events[i].payload;
        EXPECT_EQ(payload["state"], "Downloading");
        EXPECT_TRUE(payload["role"].is_null());
        EXPECT_EQ(payload["total_bytes"], total);
        EXPECT_GE(payload["progress"].get<double>(), last);
        last = payload["progress"].get<double>();
    }
    EXPECT_EQ(last, 100.0);
    EXPECT_EQ(events[events.size() - 2].payload, state("Installing", "effects", 0, effects.body.size()));
    EXPECT_EQ(events.back().payload, state("Installing", "installer", nullptr, nullptr));

    const std::string archive = (cache_dir / "installer-tonemill-1.2.0.7z").string();
    EXPECT_TRUE(in_order(log.lines(), {
                                          "[online_installer][INFO] get config finish, version: 1.2.0",
                                          "[online_installer][DEBUG] total download size: " + std::to_string(total),
                                          "[online_installer][INFO] Download finished",
                                          "[online_installer][INFO] command exit status Some(0)",
                                          "[online_installer][INFO] write components.json",
                                          "[online_installer][INFO] installer completed",
                                          "[online_installer][DEBUG] Removed installer file",
                                      }));
    // 7z unpacks into a staging folder beside the bundle, never into the applications folder itself.
    const auto unpack_line = log.starting_with("[online_installer][INFO] unpacking into ");
    ASSERT_EQ(unpack_line.size(), 1u);
    const std::string unpack_prefix = "[online_installer][INFO] unpacking into " +
                                      (apps_dir / ("." + SampleProduct::bundle_name())).string() + ".staging-";
    EXPECT_TRUE(unpack_line[0].starts_with(unpack_prefix)) << unpack_line[0];
    const std::string run_line =
        "[online_installer][INFO] run installer: [\"x\", \"-y\", \"-spd\", \"-o.\", \"--\", \"" + archive + "\"]";
    // Everything is unpacked before anything is replaced.
    EXPECT_TRUE(in_order(log.lines(), {unpack_line[0], run_line, "[online_installer][INFO] command exit status Some(0)",
                                       "[online_installer][INFO] write components.json"}));
}

TEST_F(Pipeline, FeedWithoutComponentsInstallsTheBundleAndAnEmptyManifest)
{
    product.publish(server, product.installer_entry(), {});

    ASSERT_TRUE(run().has_value());

    expect_new_bundle();
    EXPECT_EQ(read_file(data_dir / "componments.json"), "{}");
    const auto installing =
        std::ranges::count_if(sink.events(), [](const auto& event) { return event.payload["state"] == "Installing"; });
    EXPECT_EQ(installing, 1);
    EXPECT_EQ(sink.events().back().payload, state("Installing", "installer", nullptr, nullptr));
}

TEST_F(Pipeline, ReplacesAnOldBundleWithoutAskingForRightsAndLeavesNoCopy)
{
    install_old_bundle();
    product.publish(server, product.installer_entry(), {product.effects_entry()});

    ASSERT_TRUE(run().has_value());

    expect_new_bundle();
    EXPECT_FALSE(fs::exists(programs.record("pkexec")));
}

TEST_F(Pipeline, OldBundleTheUserMayNotMoveIsSwappedWithAdministratorRights)
{
    install_old_bundle();
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    installer::InstallTools tools;
    tools.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };

    ASSERT_TRUE(run(tools).has_value());

    expect_new_bundle();
    // One privileged command, the swap's script, never a removal of the bundle on its own.
    const std::string privileged = read_file(programs.record("pkexec"));
    EXPECT_TRUE(privileged.starts_with(util::system_helper("sh")->string() + "\n-c\n")) << privileged;
    EXPECT_EQ(privileged.find("rm\n-rf\n"), std::string::npos) << privileged;
    EXPECT_NE(privileged.find("\n" + bundle.string() + "\n"), std::string::npos) << privileged;
    EXPECT_TRUE(in_order(log.lines(), {"[online_installer][INFO] command exit status Some(0)",
                                       "[online_installer][INFO] installer completed"}));
}

TEST_F(Pipeline, RefusedAdministratorRightsFailTheRunAndLeaveTheOldBundleAndTheArchive)
{
    install_old_bundle();
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    installer::InstallTools tools;
    tools.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
    test_env::ScopedEnv refuse("PKEXEC_REFUSE", "1");

    const auto result = run(tools);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Error executing command as another user: Request dismissed");
    EXPECT_EQ(result.error().kind(), support::FailureKind::replace);
    expect_old_bundle();
    EXPECT_TRUE(fs::exists(cache_dir / "installer-tonemill-1.2.0.7z"));
}

TEST_F(Pipeline, FailedUnpackFailsTheRunPutsTheOldBundleBackAndKeepsTheArchive)
{
    struct Case {
        std::string what;
        std::string archive;               // the bytes served as the product archive
        std::optional<fs::path> seven_zip; // a stand-in for 7z
        std::string message;
    };
    const std::string partial = install_test::corrupt_zip(temp.path() / "corrupt", SampleProduct::bundle_name());
    const std::vector<Case> cases = {
        {"a zip that breaks part-way", partial, std::nullopt, "exec 7z error, error code Some(2)"},
        {"no archive at all", "this is not an archive\n", std::nullopt, "exec 7z error, error code Some(2)"},
        {"7z killed by a signal", product.archive, install_test::stand_ins / "7z-killed",
         "exec 7z error, error code None"},
        {"7z that cannot start", product.archive, temp.path() / "no-such-7z", "exec 7z error"},
    };
    test_env::ScopedEnv partial_env("PARTIAL_BUNDLE", SampleProduct::bundle_name());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(apps_dir);
        install_old_bundle();
        Entry installer = product.installer_entry();
        installer.body = c.archive;
        product.publish(server, installer, {product.effects_entry()});
        installer::InstallTools tools;
        tools.seven_zip = c.seven_zip;
        test_log::LogCapture lines;

        const auto result = run(tools);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().kind(), support::FailureKind::unpack);
        expect_old_bundle();
        EXPECT_TRUE(fs::exists(cache_dir / "installer-tonemill-1.2.0.7z"));
        EXPECT_EQ(lines.starting_with("[online_installer][ERROR]"),
                  std::vector<std::string>{"[online_installer][ERROR] Failed to run installer"});
        EXPECT_TRUE(lines.starting_with("[online_installer][INFO] installer completed").empty());
    }
}

TEST_F(Pipeline, SevenZipExitCodeAndOutputAreLogged)
{
    Entry installer = product.installer_entry();
    installer.body = "this is not an archive\n";
    product.publish(server, installer, {});

    ASSERT_FALSE(run().has_value());

    EXPECT_TRUE(in_order(log.lines(), {"[online_installer][INFO] command exit status Some(2)",
                                       "[online_installer][ERROR] Failed to run installer"}));
    const auto output = log.starting_with("[online_installer][INFO] 7z output: ");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_NE(output[0].find("7-Zip"), std::string::npos);
    // Nothing was there before, and nothing is left.
    EXPECT_EQ(names_in(apps_dir), std::vector<std::string>{});
}

TEST_F(Pipeline, FailuresBeforeTheBundleStepLeaveTheApplicationsFolderUntouched)
{
    struct Case {
        std::string what;
        std::vector<Entry> components;
        std::string message;
        bool downloaded; // whether the archive was downloaded before the failure
        support::FailureKind kind;
    };
    Entry missing = product.effects_entry();
    missing.served = false;
    Entry gzip = product.effects_entry();
    gzip.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03 gzip bytes", 21);
    Entry dot_dot = product.effects_entry();
    dot_dot.role = "..";
    const std::vector<Case> cases = {
        {"a component that did not download", {missing}, "Download failed", true, support::FailureKind::download},
        {"an archive that is neither 7z nor zip", {gzip}, "Unknown file format.", true, support::FailureKind::unpack},
        // Refused with the feed, before anything is downloaded.
        {"a role that leaves the component folder",
         {dot_dot},
         "the feed's component role \"..\" is not allowed: a role is made of letters, digits, \".\", \"_\" and \"-\" "
         "and does not start with \".\"",
         false,
         support::FailureKind::feed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_dir);
        install_old_bundle();
        product.publish(server, product.installer_entry(), c.components);

        const auto result = run();

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().kind(), c.kind);
        expect_old_bundle();
        EXPECT_EQ(names_in(component_dir), std::vector<std::string>{});
        EXPECT_EQ(fs::exists(cache_dir / "installer-tonemill-1.2.0.7z"), c.downloaded);
        EXPECT_FALSE(fs::exists(data_dir / "componments.json"));
    }
}

TEST_F(Pipeline, DownloadFailureSendsNoInstallingEvent)
{
    Entry missing = product.effects_entry();
    missing.served = false;
    product.publish(server, product.installer_entry(), {missing});

    ASSERT_FALSE(run().has_value());

    EXPECT_FALSE(fs::exists(apps_dir));
    for (const auto& event : sink.events()) {
        EXPECT_NE(event.payload["state"], "Installing");
    }
    EXPECT_EQ(log.starting_with("[online_installer][INFO] Download finished").size(), 1u);
}

TEST_F(Pipeline, FeedThatIsNotAFeedEndsTheRunAfterParsing)
{
    server.put("/latest-mac.yml", "<html><body>not found</body></html>");

    const auto result = run();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), support::FailureKind::feed);
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] Failed to parse yml: "),
              std::vector<std::string>{"[online_installer][ERROR] Failed to parse yml: " + result.error().message()});
    EXPECT_EQ(sink.payloads("install_state_changed"),
              std::vector<std::string>{state("Parsing", nullptr, nullptr, nullptr).dump()});
    EXPECT_FALSE(fs::exists(data_dir));
}

// A run cut off between the two renames left the old bundle aside and no bundle in place; the next
// run puts it back first, so even a run that fails at once leaves the user their app.
TEST_F(Pipeline, LeftoversOfAnInterruptedRunAreMendedBeforeTheFeedIsRead)
{
    install_old_bundle();
    const fs::path aside = apps_dir / ("." + SampleProduct::bundle_name() + ".old-89abcdef");
    fs::rename(bundle, aside);
    const fs::path staging = apps_dir / ("." + SampleProduct::bundle_name() + ".staging-x1Y2z3");
    write_file(staging / SampleProduct::bundle_name() / "Contents" / "partial", "half");
    const fs::path cache_staging = cache_dir / ("." + SampleProduct::bundle_name() + ".staging-a1B2c3");
    write_file(cache_staging / "partial", "half");
    server.put("/latest-mac.yml", "<html><body>not found</body></html>");

    ASSERT_FALSE(run().has_value());

    expect_old_bundle();
    EXPECT_FALSE(fs::exists(cache_staging));
}

// Before, both downloads wrote into one "pkg.zip" at the same time.
TEST_F(Pipeline, EntriesWhoseURLsEndInTheSameNameDownloadIntoFilesOfTheirOwn)
{
    const fs::path extra = temp.path() / "extra";
    write_file(extra / "extras" / "extra-1.txt", "extra\n");
    install_test::make_archive(extra, {"extras"}, temp.path() / "extras.zip");
    Entry effects = product.effects_entry();
    effects.path = "/files/a/pkg.zip";
    const Entry extras{"extras", "1.0.0", "/files/b/PKG.zip", read_file(temp.path() / "extras.zip")};
    product.publish(server, product.installer_entry(), {effects, extras});

    const auto result = run();

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(read_file(component_dir / "effects" / "effect-2.txt"), "effect\n");
    EXPECT_EQ(read_file(component_dir / "extras" / "extra-1.txt"), "extra\n");
    EXPECT_EQ(log.starting_with("[online_installer::download][INFO] start download effects to \"" +
                                (cache_dir / "effects-pkg.zip").string() + "\"")
                  .size(),
              1u);
    EXPECT_EQ(log.starting_with("[online_installer::download][INFO] start download extras to \"" +
                                (cache_dir / "extras-pkg.zip").string() + "\"")
                  .size(),
              1u);
}

// The product archive's cache file is a link to /dev/full, whose every write fails as on a full disk.
TEST_F(Pipeline, AFullDiskFailsTheRunWithItsMessageRemovesTheRunsDownloadsAndKeepsTheOldBundle)
{
    install_old_bundle();
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    fs::create_directories(cache_dir);
    const fs::path archive = cache_dir / "installer-tonemill-1.2.0.7z";
    fs::create_symlink("/dev/full", archive);

    const auto result = run();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), support::disk_full_error(archive.string()).message());
    EXPECT_EQ(result.error().kind(), support::FailureKind::disk_full);
    expect_old_bundle();
    EXPECT_EQ(names_in(cache_dir), std::vector<std::string>{});
    EXPECT_EQ(names_in(component_dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data_dir / "componments.json"));
    // One attempt: another would only fill the disk again.
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] Failed to download ").size(), 1u);
    for (const auto& event : sink.events()) {
        EXPECT_NE(event.payload["state"], "Installing");
    }
}

TEST(ProgressForwarder, SendsThePercentOfTheTotalFromTheLatestCountPerRole)
{
    struct Case {
        std::string what;
        std::uint64_t total;
        std::vector<installer::ProgressMessage> messages;
        std::vector<std::optional<double>> progress; // absent: null
    };
    const std::vector<Case> cases = {
        {"counts replace, roles add up",
         120,
         {{"installer", 30}, {"a", 6}, {"installer", 100}, {"a", 10}, {"b", 10}},
         {25, 30, 88.33333333333333, 91.66666666666667, 100}},
        {"a retried download starts again at 0", 100, {{"a", 40}, {"a", 0}, {"a", 20}}, {40, 0, 20}},
        {"more bytes than the feed said stop at 100", 10, {{"a", 8}, {"b", 8}}, {80, 100}},
        {"a total of 0 has no percent", 0, {{"a", 5}}, {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install_test::RecordingSink sink;
        auto [sender, receiver] =
            support::make_channel<installer::ProgressMessage>(installer::progress_channel_capacity);
        for (const auto& message : c.messages) {
            ASSERT_TRUE(sender.send(message).has_value());
        }
        {
            auto gone = std::move(sender);
        }
        // No interval: every message makes its event.
        installer::forward_progress(sink, std::move(receiver), c.total, std::chrono::milliseconds(0));

        const auto events = sink.events();
        ASSERT_EQ(events.size(), c.progress.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& payload = events[i].payload;
            EXPECT_EQ(payload["state"], "Downloading");
            EXPECT_TRUE(payload["role"].is_null());
            EXPECT_EQ(payload["total_bytes"], c.total);
            if (c.progress[i]) {
                EXPECT_NEAR(payload["progress"].get<double>(), *c.progress[i], 1e-9);
            } else {
                EXPECT_TRUE(payload["progress"].is_null());
            }
        }
    }
}

// The downloads send a count per chunk; the page hears the first at once, then at most one per
// interval, and always the last, so a finished download reads 100 however the counts were spaced.
TEST(ProgressForwarder, CountsWithinOneIntervalMakeOneEventAndTheLastIsAlwaysSent)
{
    install_test::RecordingSink sink;
    auto [sender, receiver] = support::make_channel<installer::ProgressMessage>(installer::progress_channel_capacity);
    for (const installer::ProgressMessage& message :
         std::vector<installer::ProgressMessage>{{"installer", 10}, {"a", 5}, {"installer", 60}, {"a", 40}}) {
        ASSERT_TRUE(sender.send(message).has_value());
    }
    {
        auto gone = std::move(sender);
    }
    installer::forward_progress(sink, std::move(receiver), 100, std::chrono::hours(1));

    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["progress"].get<double>(), 10);
    EXPECT_EQ(events[1].payload["progress"].get<double>(), 100);
    EXPECT_EQ(events[1].payload["total_bytes"], 100);
}

// A count held back must not wait for the next chunk: a stalled download would show a stale bar.
TEST(ProgressForwarder, AHeldBackCountIsSentWhenItsIntervalIsOverWithoutFurtherMessages)
{
    install_test::RecordingSink sink;
    auto [sender, receiver] = support::make_channel<installer::ProgressMessage>(installer::progress_channel_capacity);
    std::thread forwarder([&sink, receiver = std::move(receiver)]() mutable {
        installer::forward_progress(sink, std::move(receiver), 100, std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(sender.send({"a", 30}).has_value());
    ASSERT_TRUE(sender.send({"a", 70}).has_value());
    // The sender stays open: only the interval's end can let the second count out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink.events().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto events = sink.events();
    {
        auto gone = std::move(sender);
    }
    forwarder.join();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["progress"].get<double>(), 70);
    EXPECT_EQ(sink.events().size(), 2u); // nothing new to send at the end
}

} // namespace

TEST_F(Pipeline, AnInstalledBundleNewerThanTheFeedIsKeptAndNothingIsDownloaded)
{
    struct Case {
        std::string installed;
        bool replaced;
    };
    // The feed is 1.2.0; an unreadable version never blocks, an equal one repairs.
    for (const auto& [installed, replaced] :
         std::vector<Case>{{"1.10.0", false}, {"1.2.1", false}, {"1.2.0", true}, {"1.1.9", true}, {"beta", true}}) {
        SCOPED_TRACE(installed);
        fs::remove_all(data_dir);
        fs::remove_all(apps_dir);
        install_old_bundle();
        write_file(bundle / "Contents" / "Info.plist", "<plist><dict><key>CFBundleShortVersionString</key><string>" +
                                                           installed + "</string></dict></plist>");
        product.publish(server, product.installer_entry(), {product.effects_entry()});
        const std::size_t requests_before = server.requests().size();

        const auto result = run();

        ASSERT_TRUE(result.has_value()) << result.error().message();
        const auto kept = log.starting_with("[online_installer][INFO] installed version " + installed +
                                            " is newer than the feed's 1.2.0; nothing replaced");
        EXPECT_EQ(kept.size(), replaced ? 0u : 1u);
        EXPECT_EQ(fs::exists(bundle / "Contents" / "old-only.txt"), !replaced);
        if (!replaced) {
            // Only the feed was fetched.
            EXPECT_EQ(server.requests().size() - requests_before, 1u);
            EXPECT_FALSE(fs::exists(data_dir / "componments.json"));
        }
    }
}

// A signed release over an installed version that the version order cannot place could be an older
// one: it is refused, and the app is kept. An unsigned one installs, as it always has.
TEST_F(Pipeline, AVersionThatCannotBeOrderedRefusesASignedReleaseOnly)
{
    for (const bool signed_release : {false, true}) {
        SCOPED_TRACE(signed_release ? "signed" : "unsigned");
        fs::remove_all(data_dir);
        fs::remove_all(apps_dir);
        install_old_bundle();
        write_file(bundle / "Contents" / "Info.plist",
                   "<plist><dict><key>CFBundleShortVersionString</key><string>nightly</string></dict></plist>");
        product.publish(server, product.installer_entry(), {});
        auto run_value = installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml")));
        if (signed_release) {
            run_value.trust = parser::FeedTrust{[](std::string_view) { return support::Result<void>(); }};
        }

        const auto result = installer::run_install(sink, run_value);

        if (signed_release) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), support::FailureKind::rollback);
            EXPECT_EQ(result.error().message(),
                      "the feed's version 1.2.0 cannot be ordered against the installed "
                      "version nightly; nothing was replaced");
            EXPECT_EQ(read_file(bundle / "Contents" / "old-only.txt"), "old\n");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            expect_new_bundle();
        }
    }
}

// A check reads the feed and nothing else, writes nothing, and says what an installation would do.
TEST_F(Pipeline, ACheckComparesTheFeedWithTheInstalledAppAndFetchesOnlyTheFeed)
{
    using State = installer::UpdateCheck::State;
    struct Case {
        std::optional<std::string> installed; // absent: no app
        State state;
    };
    for (const auto& [installed, state] : std::vector<Case>{{std::nullopt, State::not_installed},
                                                            {"1.1.9", State::update_available},
                                                            {"1.2.0", State::current},
                                                            {"1.10.0", State::current},
                                                            {"nightly", State::update_available}}) {
        SCOPED_TRACE(installed.value_or("no app"));
        fs::remove_all(apps_dir);
        fs::remove_all(data_dir);
        if (installed) {
            install_old_bundle();
            write_file(
                bundle / "Contents" / "Info.plist",
                "<plist><dict><key>CFBundleShortVersionString</key><string>" + *installed + "</string></dict></plist>");
        }
        product.publish(server, product.installer_entry(), {product.effects_entry()});
        const std::size_t requests_before = server.requests().size();

        const auto check =
            installer::check_for_update(installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml"))));

        ASSERT_TRUE(check.has_value()) << check.error().message();
        EXPECT_EQ(check->state, state);
        EXPECT_EQ(check->feed_version, "1.2.0");
        EXPECT_EQ(server.requests().size() - requests_before, 1u);
        EXPECT_FALSE(fs::exists(data_dir));
    }
    server.put("/latest-mac.yml", "<html>not a feed</html>");
    const auto failed =
        installer::check_for_update(installer::Run::of(SampleProduct::app_info(server.url("/latest-mac.yml"))));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), support::FailureKind::feed);
}

TEST_F(Pipeline, AManifestThatCannotBeWrittenFailsTheRunBeforeTheBundleIsReplaced)
{
    install_old_bundle();
    // A folder where the manifest belongs: renaming a file over it fails.
    fs::create_directories(data_dir / "componments.json" / "in-the-way");
    product.publish(server, product.installer_entry(), {product.effects_entry()});

    const auto result = run();

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("cannot ")) << result.error().message();
    EXPECT_EQ(result.error().kind(), support::FailureKind::replace);
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] Failed to write componments.json: ").size(), 1u);
    EXPECT_TRUE(log.starting_with("[online_installer][INFO] write components.json").empty());
    expect_old_bundle();
}

class WholeInstallation : public Pipeline {
protected:
    // A zip component holding `files` (relative path -> text), served under its role.
    Entry component(const std::string& role, const std::string& version,
                    const std::map<std::string, std::string>& files)
    {
        const fs::path source = temp.path() / "components" / (role + "-" + version);
        std::set<std::string> tops;
        for (const auto& [path, text] : files) {
            write_file(source / path, text);
            tops.insert(fs::path(path).begin()->string());
        }
        const fs::path archive = source.string() + ".zip";
        install_test::make_archive(source, {tops.begin(), tops.end()}, archive);
        return {role, version, "/files/components/" + role + "-" + version + ".zip", read_file(archive)};
    }

    // The data folder but for the download cache: the components, the manifest, and no leftover.
    std::string data_snapshot()
    {
        std::string text = test_files::tree_snapshot(component_dir);
        for (const auto& name : names_in(data_dir)) {
            text += name + "\n";
        }
        return text + read_file(data_dir / "componments.json");
    }

    // The product archive holding another top level than the bundle.
    Entry wrong_bundle()
    {
        const fs::path source = temp.path() / "wrong";
        write_file(source / "Other.app" / "Contents" / "Info.plist", "<plist/>\n");
        install_test::make_archive(source, {"Other.app"}, temp.path() / "wrong.7z");
        return {"installer", "1.2.0", "/files/wrong.7z", read_file(temp.path() / "wrong.7z")};
    }
};

TEST_F(WholeInstallation, ComponentsSharingAFolderKeepEachOthersFilesAndTheUsers)
{
    write_file(component_dir / "shared" / "mine.txt", "the user's\n");
    const auto alpha = component("alpha", "1.0.0", {{"alpha/a.txt", "a1"}, {"shared/alpha.txt", "alpha 1"}});
    const auto beta = component("beta", "1.0.0", {{"beta/b.txt", "b1"}, {"shared/beta.txt", "beta 1"}});
    product.publish(server, product.installer_entry(), {alpha, beta});

    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(names_in(component_dir / "shared"), (std::vector<std::string>{"alpha.txt", "beta.txt", "mine.txt"}));
    const auto manifest = nlohmann::json::parse(read_file(data_dir / "componments.json"));
    EXPECT_TRUE(manifest.contains("alpha") && manifest.contains("beta")) << manifest.dump();

    // The next release of alpha: its own folder is replaced whole, its shared file merged.
    const auto alpha2 = component("alpha", "2.0.0", {{"alpha/a2.txt", "a2"}, {"shared/alpha.txt", "alpha 2"}});
    product.publish(server, product.installer_entry(), {alpha2, beta});
    ASSERT_TRUE(run().has_value());

    EXPECT_EQ(names_in(component_dir / "alpha"), std::vector<std::string>{"a2.txt"});
    EXPECT_EQ(read_file(component_dir / "shared" / "alpha.txt"), "alpha 2");
    EXPECT_EQ(read_file(component_dir / "shared" / "beta.txt"), "beta 1");
    EXPECT_EQ(read_file(component_dir / "shared" / "mine.txt"), "the user's\n");
    EXPECT_EQ(names_in(component_dir), (std::vector<std::string>{"alpha", "beta", "shared"}));
}

// Whatever stops the bundle step after the new components were unpacked, the user keeps the old
// release whole: bundle, components and manifest byte for byte, and no leftovers.
TEST_F(WholeInstallation, ABundleThatCannotBeInstalledLeavesTheComponentsAndTheManifestAsTheyWere)
{
    struct Case {
        std::string what;
        bool wrong_archive;
        bool refuse_rights;
    };
    for (const auto& c : std::vector<Case>{{"another top level in the archive", true, false},
                                           {"administrator rights refused", false, true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        fs::create_directories(home);
        write_file(component_dir / "shared" / "mine.txt", "the user's\n");
        const auto alpha = component("alpha", "1.0.0", {{"alpha/a.txt", "a1"}, {"shared/alpha.txt", "alpha 1"}});
        product.publish(server, product.installer_entry(), {alpha, product.effects_entry()});
        ASSERT_TRUE(run().has_value());
        const auto data_before = data_snapshot();
        const auto bundle_before = test_files::tree_snapshot(apps_dir);

        const auto alpha2 = component("alpha", "2.0.0", {{"alpha/a2.txt", "a2"}, {"shared/alpha.txt", "alpha 2"}});
        const auto gamma = component("gamma", "1.0.0", {{"gamma/g.txt", "g"}, {"shared/mine.txt", "overwritten"}});
        product.publish(server, c.wrong_archive ? wrong_bundle() : product.installer_entry(), {alpha2, gamma});
        installer::InstallTools tools;
        if (c.refuse_rights) {
            tools.rename = [](const fs::path&, const fs::path&) {
                return std::make_error_code(std::errc::permission_denied);
            };
        }
        std::optional<test_env::ScopedEnv> refuse;
        if (c.refuse_rights) {
            refuse.emplace("PKEXEC_REFUSE", "1");
        }

        ASSERT_FALSE(run(tools).has_value());

        EXPECT_EQ(data_snapshot(), data_before);
        EXPECT_EQ(test_files::tree_snapshot(apps_dir), bundle_before);
    }
}
