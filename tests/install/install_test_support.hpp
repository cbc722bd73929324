// Helpers for the installation tests: a sink that records events, archives made with the 7z beside
// the test binary, and files written or read whole. Header-only.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "common/range_server.hpp"
#include "common/scoped_env.hpp"
#include "common/stand_ins.hpp"
#include "common/temp_dir.hpp"
#include "install/app_info.hpp"
#include "install/events.hpp"
#include "support/process.hpp"
#include "util/digest.hpp"

namespace install_test {

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;
using test_programs::stand_ins;

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class RecordingSink final : public installer::EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }

    [[nodiscard]] std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The payloads of one event, as compact JSON texts, in arrival order.
    [[nodiscard]] std::vector<std::string> payloads(std::string_view event) const
    {
        std::vector<std::string> result;
        for (const auto& recorded : events()) {
            if (recorded.name == event) {
                result.push_back(recorded.payload.dump());
            }
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// Runs the 7z placed beside the test binary; fails the test when it does not end with 0.
inline void run_7z(std::vector<std::string> arguments)
{
    const auto seven_zip = support::executable_dir().value() / "7z";
    arguments.insert(arguments.begin(), "-bd");
    const auto run = support::run_process(seven_zip.string(), arguments);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
}

// An archive holding the top-level `entries` of `source` under their own names, in the format
// the archive's extension names; symbolic links are stored as links.
inline void make_archive(const fs::path& source, const std::vector<std::string>& entries, const fs::path& archive,
                         const std::vector<std::string>& options = {})
{
    fs::create_directories(archive.parent_path());
    std::vector<std::string> arguments{"a", "-snl", archive.extension() == ".zip" ? "-tzip" : "-t7z"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(archive.string());
    for (const auto& entry : entries) {
        // 7z stores a path given in full relative to its parent folder.
        arguments.push_back((source / entry).string());
    }
    run_7z(arguments);
}

// A stored zip of the folder `top` in `work` (files "a-first.txt" and "b-second.txt") whose second
// file fails its CRC check: 7z unpacks the first one and exits with 2.
inline std::string corrupt_zip(const fs::path& work, const std::string& top)
{
    write_file(work / top / "a-first.txt", "first\n");
    write_file(work / top / "b-second.txt", "second file that 7z will reject\n");
    const fs::path archive = work / "corrupt.zip";
    make_archive(work, {top}, archive, {"-mx0"});
    std::string bytes = read_file(archive);
    bytes[bytes.find("second file")] = 'X';
    return bytes;
}

// One feed entry as the test serves it.
struct Entry {
    std::string role;
    std::string version;
    std::string path; // on the server; the feed names it relative to its own folder
    std::string body;
    bool served = true; // false: the server answers 404
};

// A small product like the real ones: "<name>.app" with an executable, a symbolic link and a few
// files packed by 7z, and a zip component "effects", served with their feed on 127.0.0.1.
class SampleProduct {
public:
    static constexpr std::string_view name = "Vellora Tonemill Converter";
    static constexpr std::string_view app_id = "com.vellora.tonemill";
    static constexpr std::string_view version = "1.2.0";

    explicit SampleProduct(const fs::path& work) : work_(work)
    {
        const fs::path contents = work_ / "bundle" / bundle_name() / "Contents";
        write_file(contents / "MacOS" / "tonemill", "#!/bin/sh\necho tonemill\n");
        fs::permissions(contents / "MacOS" / "tonemill", fs::perms(0755));
        write_file(contents / "Info.plist", "<plist>1.2.0</plist>\n");
        write_file(contents / "Frameworks" / "Engine.framework" / "Versions" / "A" / "Engine", "engine\n");
        fs::create_directory_symlink("A", contents / "Frameworks" / "Engine.framework" / "Versions" / "Current");
        for (int i = 1; i <= 5; ++i) {
            write_file(contents / "Resources" / ("preset-" + std::to_string(i) + ".txt"), "preset\n");
        }
        make_archive(work_ / "bundle", {bundle_name()}, work_ / "tonemill.7z");
        archive = read_file(work_ / "tonemill.7z");

        for (int i = 1; i <= 3; ++i) {
            write_file(work_ / "component" / "effects" / ("effect-" + std::to_string(i) + ".txt"), "effect\n");
        }
        make_archive(work_ / "component", {"effects"}, work_ / "effects.zip");
        effects = read_file(work_ / "effects.zip");
    }

    [[nodiscard]] static std::string bundle_name() { return std::string(name) + ".app"; }

    [[nodiscard]] Entry installer_entry() const
    {
        return {"installer", std::string(version), "/files/tonemill-1.2.0.7z", archive};
    }
    [[nodiscard]] Entry effects_entry() const { return {"effects", "1.0.0", "/files/components/effects.zip", effects}; }

    // Serves `installer` as the feed's file and `components` as its componments, with real digests.
    void publish(test_server::RangeServer& server, const Entry& installer, const std::vector<Entry>& components)
    {
        // A serial and a far expiry, as installer-feed writes them: what a signed run requires.
        std::string yaml = "serial: 1\nexpires: 2999-12-31T00:00:00Z\nversion: " + std::string(version) + "\nfiles:\n";
        yaml += "  - url: " + installer.path.substr(1) + "\n    sha512: " + digest(installer.body, false) +
                "\n    size: " + std::to_string(installer.body.size()) + "\n";
        yaml += components.empty() ? "componments: []\n" : "componments:\n";
        for (const auto& entry : components) {
            yaml += "  - role: \"" + entry.role + "\"\n    version: " + entry.version + "\n    url: " + entry.path +
                    "\n    md5: " + digest(entry.body, true) + "\n    size: " + std::to_string(entry.body.size()) +
                    "\n";
        }
        server.put("/latest-mac.yml", yaml);
        server.put(installer.path, installer.body);
        for (const auto& entry : components) {
            if (entry.served) {
                server.put(entry.path, entry.body);
            }
        }
    }

    [[nodiscard]] static installer::AppInfo app_info(std::string feed_url)
    {
        return {"audio", "tonemill", std::string(name), std::string(app_id), "vellora", std::move(feed_url)};
    }

    std::string archive;
    std::string effects;

private:
    std::string digest(const std::string& body, bool md5)
    {
        const fs::path file = work_ / "digest.bin";
        write_file(file, body);
        return (md5 ? util::calc_md5(file, false) : util::calc_sha512(file, true)).value();
    }

    fs::path work_;
};

// What an installation test runs in: HOME in a fresh folder, no XDG_DATA_HOME or FEED_URL, the
// stand-ins first on PATH (recording into the folder), a server on 127.0.0.1 and the sample product.
class InstallSandbox : public ::testing::Test {
protected:
    test_files::TempDir temp;
    fs::path home = temp.path() / "home";
    test_env::ScopedEnv home_env{"HOME", home.string()};
    test_env::ScopedEnv xdg_env{"XDG_DATA_HOME", std::nullopt};
    test_env::ScopedEnv feed_env{"FEED_URL", std::nullopt};
    test_programs::StandIns programs{temp.path() / "records"};
    test_server::RangeServer server;
    SampleProduct product{temp.path() / "product"};
    test_log::LogCapture log;

    fs::path apps_dir = home / "Applications";
    fs::path bundle = apps_dir / SampleProduct::bundle_name();

    void SetUp() override { fs::create_directories(home); }
};

} // namespace install_test
