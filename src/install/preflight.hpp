// What a run checks once it knows the release and before the first byte of any archive: the
// machine (processor, system version), the free space, and the app running. Each refusal is a
// failure of its own kind with a message that says what to do; nothing is downloaded then.
// Runs on the installation's thread; the running-app step may wait up to the policy's timeout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "install/events.hpp"
#include "install/run.hpp"
#include "parser/config.hpp"
#include "support/error.hpp"
#include "util/disk_space.hpp"

namespace installer {

// The page hears this, with the app's name, when the run stops because the app is running.
inline constexpr std::string_view app_running_event = "app_running";

// How long a silent run waits for the app to quit when the policy does not say.
inline constexpr std::uint64_t default_quit_timeout_seconds = 60;

// Whether the run goes on now, or downloads only and leaves the release for a later run.
enum class Clearance { install, defer };

// The processor and the system version against the feed's `architectures` and
// `minimumSystemVersion`; an unknown value of the machine lets the release through.
[[nodiscard]] support::Result<void> check_machine(std::string_view name, const parser::Config& config,
                                                  std::string_view system_version, std::string_view architecture);

// The bytes a run writes into one folder's file system.
struct SpaceNeed {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

// The download into the cache, the components unpacked beside it, and the bundle unpacked and
// staged in the applications folder (its archive's size when the feed does not give it).
[[nodiscard]] std::vector<SpaceNeed> space_needs(const parser::Config& config, const std::filesystem::path& cache,
                                                 const std::filesystem::path& components,
                                                 const std::filesystem::path& apps);

using SpaceOf = std::function<support::Result<util::DiskSpace>(const std::filesystem::path&)>;

// Adds up the needs of folders on the same file system, with a margin for what a file system
// spends beside the content, and refuses the first that does not fit.
[[nodiscard]] support::Result<void> check_space(const std::vector<SpaceNeed>& needs,
                                                const SpaceOf& space_of = util::disk_space);

// The app at `bundle` under the run's policy: gone or asked away in time, or the release deferred;
// else a running-app failure, and in the window `app_running_event` first.
[[nodiscard]] support::Result<Clearance> settle_running_app(EventSink& app, const Run& run,
                                                            const std::filesystem::path& bundle);

// All of the above for the release in `config`, in that order.
[[nodiscard]] support::Result<Clearance> preflight(EventSink& app, const Run& run, const parser::Config& config);

} // namespace installer
