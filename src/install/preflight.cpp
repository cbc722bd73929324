/*
 * Decides, before anything is downloaded, whether a release can go onto this machine. preflight
 * runs the checks from cheap to costly: processor and system version, then free space, then the
 * running app, the one step that can wait or end processes. The first refusal ends the sequence,
 * so an app is not asked to quit for a release that could not be installed anyway. What cannot be
 * determined, such as an unreadable version or a disk that gives no figures, is let through and
 * not treated as a refusal.
 */
#include "install/preflight.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "install/log_target.hpp"
#include "support/log.hpp"
#include "util/bundle_version.hpp"
#include "util/machine.hpp"
#include "util/running_app.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using support::FailureKind;

constexpr std::uint64_t mebibyte = 1024 * 1024;
// Seconds, so that no policy can overflow a clock.
constexpr std::uint64_t longest_quit_timeout = 24 * 60 * 60;
// Sets how soon a quit is noticed, and so how far wait_for_quit may run past its deadline.
constexpr auto poll_interval = std::chrono::milliseconds(200);

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// Sizes come from the feed: a sum that does not fit is more than any disk holds, never a wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Compares with the room left under the maximum, because a + b could already have wrapped by
    // the time it was tested.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rounds up: 1 byte gives 1, and so does exactly 1 MiB. Adding mebibyte - 1 before dividing would
// wrap for a saturated sum.
std::uint64_t whole_mebibytes(std::uint64_t bytes)
{
    return bytes / mebibyte + (bytes % mebibyte != 0 ? 1 : 0);
}

// Waits until none of the app's processes is left, or the time is up; what is still running.
std::vector<pid_t> wait_for_quit(const fs::path& bundle, std::chrono::seconds timeout)
{
    // The steady clock keeps the wait right when the system time is changed meanwhile. A timeout
    // of 0 still looks once, without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto running = util::running_processes(bundle);
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll_interval);
        running = util::running_processes(bundle);
    }
    return running;
}

// Builds the error for each refusal of settle_running_app. The event goes out first, and just for
// an attended run, where a window is there to show it.
support::Error app_running_error(EventSink& app, const Run& run, std::string message)
{
    if (!run.unattended) {
        app.emit(app_running_event, {{"name", run.info.name}});
    }
    return support::Error(std::move(message), FailureKind::running_app);
}

} // namespace

support::Result<void> check_machine(std::string_view name, const parser::Config& config,
                                    std::string_view system_version, std::string_view architecture)
{
    // An empty architecture means that the machine's is unknown, an empty list that the release
    // names none; either skips the check.
    if (!architecture.empty() && !config.architectures.empty() &&
        std::ranges::find(config.architectures, architecture) == config.architectures.end()) {
        return support::fail(FailureKind::unsupported_architecture,
                             "{} {} is not made for this computer's processor ({}); it runs on {}", name,
                             config.version, architecture, fmt::join(config.architectures, ", "));
    }
    if (!system_version.empty() && !config.minimum_system_version.empty()) {
        // Three outcomes: a negative order refuses, zero or more passes, and no order at all is
        // logged below and passes.
        const auto order = util::compare_versions(system_version, config.minimum_system_version);
        // A minimum that cannot be read is the maker's mistake, not a reason to refuse the user.
        if (order && *order < 0) {
            return support::fail(FailureKind::unsupported_system,
                                 "{} {} needs system version {} or later; this computer has {}", name, config.version,
                                 config.minimum_system_version, system_version);
        }
        if (!order) {
            logger()->info("the minimum system version {} cannot be compared with {}; not checked",
                           config.minimum_system_version, system_version);
        }
    }
    return {};
}

std::vector<SpaceNeed> space_needs(const parser::Config& config, const fs::path& cache, const fs::path& components,
                                   const fs::path& apps)
{
    // With an installer entry of 80 MB, another entry of 20 MB and no unpacked size given, the
    // result is 100 MB for the cache, 20 MB for the components and 80 MB for the apps folder.
    std::uint64_t download = 0;
    std::uint64_t unpacked_components = 0;
    std::uint64_t bundle = config.unpacked_size;
    for (const auto& entry : config.componments) {
        download = saturating_add(download, entry.size);
        if (entry.role == "installer") {
            // An unpacked size of 0 counts as not given, and the archive's size stands in for it.
            // Once set, it is not replaced by a later installer entry.
            bundle = bundle == 0 ? entry.size : bundle;
        } else {
            // Nothing tells a component's unpacked size; its archive's is the least it takes.
            unpacked_components = saturating_add(unpacked_components, entry.size);
        }
    }
    return {{cache, download}, {components, unpacked_components}, {apps, bundle}};
}

support::Result<void> check_space(const std::vector<SpaceNeed>& needs, const SpaceOf& space_of)
{
    struct Disk {
        util::DiskSpace space;
        fs::path first_folder;
        std::uint64_t bytes = 0;
    };
    std::vector<Disk> disks;
    for (const auto& need : needs) {
        const auto space = space_of(need.folder);
        if (!space) {
            // The writes themselves still say so when the disk does run full.
            logger()->info("free space not checked: {}", space.error());
            continue;
        }
        // Folders are grouped by device, since needs that each fit alone may not fit together:
        // 100, 20 and 80 MB on one disk are judged as 200 MB. The disk keeps the first folder's
        // free space and path, the path for the message.
        auto disk = std::ranges::find(disks, space->device, [](const Disk& disk) { return disk.space.device; });
        if (disk == disks.end()) {
            disks.push_back({*space, need.folder, 0});
            disk = std::prev(disks.end());
        }
        disk->bytes = saturating_add(disk->bytes, need.bytes);
    }
    for (const auto& disk : disks) {
        // Blocks, folders and the log take a little beside the content.
        const std::uint64_t wanted = saturating_add(saturating_add(disk.bytes, disk.bytes / 20), mebibyte);
        // A disk that receives nothing is skipped, as the margin alone would otherwise refuse a
        // full one. In the message the need is rounded up and the free space down, so the two
        // numbers cannot look equal.
        if (disk.bytes > 0 && wanted > disk.space.available) {
            return support::fail(FailureKind::not_enough_space,
                                 "The disk is full: no space left to write {}/: the installation needs {} MB on that "
                                 "disk and {} MB are free",
                                 disk.first_folder.string(), whole_mebibytes(wanted), disk.space.available / mebibyte);
        }
    }
    return {};
}

support::Result<Clearance> settle_running_app(EventSink& app, const Run& run, const fs::path& bundle)
{
    auto running = util::running_processes(bundle);
    if (running.empty()) {
        return Clearance::install;
    }
    const std::string& name = run.info.name;
    const auto choice = run.policy.when_app_running.value_or(WhenAppRunning::wait);
    // The cap is applied before the value becomes a duration, because wait_for_quit adds it to a
    // clock reading and a huge policy value would overflow there.
    const auto timeout = std::chrono::seconds(
        std::min(run.policy.quit_timeout_seconds.value_or(default_quit_timeout_seconds), longest_quit_timeout));
    logger()->info("{} is running ({} processes); policy whenAppRunning: {}", name, running.size(), to_text(choice));
    switch (choice) {
        case WhenAppRunning::fail:
            return std::unexpected(
                app_running_error(app, run, fmt::format("{} is running: quit it to continue", name)));
        case WhenAppRunning::defer:
            return Clearance::defer;
        case WhenAppRunning::wait:
            // A person at the window quits the app and presses Retry; nobody quits it for a silent
            // run but someone at the machine, in the time the policy gives.
            if (!run.unattended || wait_for_quit(bundle, timeout).size() > 0) {
                return std::unexpected(app_running_error(
                    app, run,
                    run.unattended
                        ? fmt::format("{} is running and was not quit within {} seconds", name, timeout.count())
                        : fmt::format("{} is running: quit it to continue", name)));
            }
            return Clearance::install;
        case WhenAppRunning::quit:
            // Leaves the switch for the one choice that acts on the app; the others have returned
            // by now.
            break;
    }
    // A failed request is logged and no more: the app may still be quit by hand, and the wait
    // below decides by what is running.
    if (auto asked = util::ask_to_quit(bundle, running); !asked) {
        logger()->info("asking {} to quit failed: {}", name, asked.error());
    }
    // Taken afresh, so that force_quit below gets the processes of the last look and not those
    // found at the start, whose ids may have ended since.
    running = wait_for_quit(bundle, timeout);
    if (running.empty()) {
        logger()->info("{} quit when asked", name);
        return Clearance::install;
    }
    if (!run.policy.force_quit_after_timeout.value_or(false)) {
        return std::unexpected(app_running_error(
            app, run,
            fmt::format("{} was asked to quit and is still running after {} seconds", name, timeout.count())));
    }
    logger()->info("{} did not quit within {} seconds; it is ended as the policy says", name, timeout.count());
    util::force_quit(running);
    // Ending a process takes a moment to show, so the app gets up to five seconds to disappear
    // before the run gives up.
    if (!wait_for_quit(bundle, std::chrono::seconds(5)).empty()) {
        return std::unexpected(
            app_running_error(app, run, fmt::format("{} is still running after it was ended", name)));
    }
    return Clearance::install;
}

support::Result<Clearance> preflight(EventSink& app, const Run& run, const parser::Config& config)
{
    if (auto machine = check_machine(run.info.name, config, util::system_version(), util::machine_architecture());
        !machine) {
        return std::unexpected(machine.error());
    }
    const auto cache = run.cache_dir();
    const auto components = run.component_dir();
    // The check needs all three folders. If one is not known the space goes unchecked, and the run
    // continues.
    if (cache && components && run.apps_dir) {
        if (auto space = check_space(space_needs(config, *cache, *components, *run.apps_dir)); !space) {
            return std::unexpected(space.error());
        }
    }
    const auto bundle = run.bundle();
    // Without a bundle path there is no app to look for, so nothing can be in the way.
    return bundle ? settle_running_app(app, run, *bundle) : Clearance::install;
}

} // namespace installer
