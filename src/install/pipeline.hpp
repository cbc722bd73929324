// The installation itself: read the feed, download every entry at once, install the components,
// write the manifest and swap the new application bundle in (main/bundle_swap). Runs in the install
// command's task and blocks it to the end; any failure ends the run with the message the page shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "install/events.hpp"
#include "install/run.hpp"
#include "parser/config.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"

namespace installer {

// (role, bytes of that entry received so far in the current attempt)
using ProgressMessage = std::pair<std::string, std::uint64_t>;

inline constexpr std::size_t progress_channel_capacity = 100;

// Sum of the sizes of every entry of `componments`, the installer entry included.
[[nodiscard]] std::uint64_t calc_totol_download_size(const parser::Config& config);

// How often the page hears of the download at most: the downloads send a count per received chunk,
// thousands a second, and each event costs the page a render.
inline constexpr std::chrono::milliseconds progress_interval{100};

// Turns (role, bytes) messages into Downloading events with the percentage of `total`, keeping the
// latest count per role. Sends at most one event per `interval` (the first at once, a held-back one
// when its interval is over) and always one for the last count. Returns once the channel is
// drained and every sender is gone.
void forward_progress(EventSink& app, support::Receiver<ProgressMessage> progress, std::uint64_t total,
                      std::chrono::milliseconds interval = progress_interval);

// `app` must outlive the run; after a download task crashed it must outlive the downloads still
// running too (the shell's sink lives as long as the process). A failure carries the kind of the
// step that failed (feed, download, unpack, replace) unless what failed knew better.
[[nodiscard]] support::Result<void> run_install(EventSink& app, const Run& run);

// What the feed offers against the installed app, found without downloading or writing anything
// but the log: for a management tool that asks before it installs.
struct UpdateCheck {
    enum class State { current, update_available, not_installed };
    State state = State::not_installed;
    std::string feed_version;
    std::optional<std::string> installed_version; // absent: none, or one that cannot be read
};

// Reads and verifies the feed as run_install does and compares its release with the installed
// bundle's version. Fails as run_install would before it downloads (the feed, or a signed release
// that cannot be ordered against the installed version).
[[nodiscard]] support::Result<UpdateCheck> check_for_update(const Run& run);

} // namespace installer
