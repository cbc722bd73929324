// The feed URL override: FEED_URL from the environment, then "--feed-url <url>" on the command
// line. Any thread; never fails, an absent or empty override is simply no override.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace installer {

// Keeps the process's command-line arguments, program path first, for get_feed_url_from_env().
// The entry calls it once, before any installation starts.
void set_program_arguments(std::span<const std::string> arguments);

[[nodiscard]] std::vector<std::string> program_arguments();

// FEED_URL when set and valid UTF-8 (logged), replaced by the argument after the first
// "--feed-url" (not logged); nothing when that leaves it empty. A trailing "/" names the feed's
// folder, so "latest-mac.yml" is appended.
[[nodiscard]] std::optional<std::string> get_feed_url_from_env(std::span<const std::string> arguments);

// The same with the arguments kept by set_program_arguments().
[[nodiscard]] std::optional<std::string> get_feed_url_from_env();

} // namespace installer
