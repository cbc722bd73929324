// Settings an administrator enforces for this installer, from the system's managed policy: they
// win over the command line and the environment, in a silent run and in the window alike. Read
// once at start and carried by each run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace installer {

// What a run does when the app it would replace is running: wait for a person to quit it, ask it
// to quit, stop at once, or download the release and leave it for a later run.
enum class WhenAppRunning { wait, quit, fail, defer };

struct Policy {
    std::optional<std::string> proxy_url;
    std::optional<std::string> proxy_pac_url;
    std::optional<bool> bug_reports;
    // false: no outcome report is sent, and none left by an earlier run either.
    std::optional<bool> outcome_reports;
    std::optional<bool> launch_after_install;
    std::optional<std::string> feed_url;
    // How many days past its expiry a signed feed is still taken (an internal mirror's).
    std::optional<int> max_feed_age_days;
    std::optional<WhenAppRunning> when_app_running;
    std::optional<std::uint64_t> quit_timeout_seconds;
    std::optional<bool> force_quit_after_timeout;
    // Where the values came from, for the log; empty when no policy is set.
    std::string source;
};

// The policy's word for `choice`.
[[nodiscard]] std::string_view to_text(WhenAppRunning choice);

// The keys a policy may set, as administrators write them.
[[nodiscard]] const std::vector<std::string>& policy_keys();

// Judges the values read from `source` (key, JSON text): each known key must have its type; an
// unknown key or a wrong type is an error naming the source and the key.
[[nodiscard]] support::Result<Policy> parse_policy(const std::string& source,
                                                   const std::vector<std::pair<std::string, std::string>>& values);

// The policy of "<app_id>.installer" (util::managed_settings); an empty Policy when none is set.
// A policy that cannot be read or is not valid is a policy failure.
[[nodiscard]] support::Result<Policy> read_policy(std::string_view app_id);

} // namespace installer
