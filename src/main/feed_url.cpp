#include "main/feed_url.hpp"

#include "main/log_target.hpp"
#include "support/env.hpp"
#include "support/log.hpp"

namespace installer {

std::optional<std::string> get_feed_url_from_env(const std::optional<std::string>& argument)
{
    std::string url;
    // A value that is not UTF-8 counts as unset, as a variable that cannot be read as text.
    if (auto value = support::env::utf8("FEED_URL")) {
        support::log::get(log_target)->info("get feed url from env: {}", *value);
        url = std::move(*value);
    }
    if (argument) {
        url = *argument;
    }
    if (url.empty()) {
        return std::nullopt;
    }
    if (url.ends_with('/')) {
        url += "latest-mac.yml";
    }
    return url;
}

} // namespace installer
