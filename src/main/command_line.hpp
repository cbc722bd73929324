// The installer's command line. The window takes what it is given as it always has; a silent run,
// which a management tool drives, and --help take only the options below, and anything else is an
// error that names it (exit status 2).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace installer {

struct CommandLine {
    bool silent = false;
    // Only say whether an update is available; implies silent.
    bool check = false;
    // Check the installed app against its release, or mend it from there; both imply silent.
    bool verify = false;
    bool repair = false;
    bool launch = false;
    bool help = false;
    // The URL after the first "--feed-url" (only the separate-argument form counts).
    std::optional<std::string> feed_url;
};

// Exit statuses of the installer, one per class of outcome; documented in --help and the README.
enum class ExitStatus : int {
    installed = 0,
    bad_command_line = 2,
    another_installation = 3,
    feed_failed = 4,
    download_failed = 5,
    disk_full = 6,
    needs_rights = 7,
    replace_failed = 8,
    stopped = 9,
    update_available = 10,
    not_installed = 11,
    app_running = 12,
    deferred = 13,
    unsupported = 14,
    differs = 15,
};

// The status a failure of `kind` ends a silent run with.
[[nodiscard]] ExitStatus exit_status_of(support::FailureKind kind);

// Whether a run that failed so may succeed when simply run again later (the network, another
// installation, a signal), so that a management tool retries instead of paging someone.
[[nodiscard]] bool is_retryable(support::FailureKind kind);

[[nodiscard]] support::Result<CommandLine> parse_command_line(std::span<const std::string> arguments);

// What --help prints: the options, the exit statuses and the policy keys.
[[nodiscard]] std::string help_text(std::string_view program);

} // namespace installer
