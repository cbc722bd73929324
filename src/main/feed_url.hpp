// The feed URL override: FEED_URL from the environment, then "--feed-url <url>" on the command
// line. Any thread; never fails, an absent or empty override is simply no override.
#pragma once

#include <optional>
#include <string>

namespace installer {

// FEED_URL when set and valid UTF-8 (logged), replaced by `argument`, the URL given after the first
// "--feed-url" (not logged); nothing when that leaves it empty. A trailing "/" names the feed's
// folder, so "latest-mac.yml" is appended.
[[nodiscard]] std::optional<std::string> get_feed_url_from_env(const std::optional<std::string>& argument);

} // namespace installer
