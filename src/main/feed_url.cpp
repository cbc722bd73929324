#include "main/feed_url.hpp"

#include <algorithm>
#include <mutex>

#include "main/log_target.hpp"
#include "support/env.hpp"
#include "support/log.hpp"

namespace installer {
namespace {

struct ProgramArguments {
    std::mutex lock;
    std::vector<std::string> values;
};

ProgramArguments& kept_arguments()
{
    static ProgramArguments arguments;
    return arguments;
}

} // namespace

void set_program_arguments(std::span<const std::string> arguments)
{
    ProgramArguments& kept = kept_arguments();
    std::lock_guard guard(kept.lock);
    kept.values.assign(arguments.begin(), arguments.end());
}

std::vector<std::string> program_arguments()
{
    ProgramArguments& kept = kept_arguments();
    std::lock_guard guard(kept.lock);
    return kept.values;
}

std::optional<std::string> get_feed_url_from_env(std::span<const std::string> arguments)
{
    std::string url;
    // A value that is not UTF-8 counts as unset, as a variable that cannot be read as text.
    if (auto value = support::env::utf8("FEED_URL")) {
        support::log::get(log_target)->info("get feed url from env: {}", *value);
        url = std::move(*value);
    }
    // Only the separate-argument form counts; "--feed-url=..." is an unknown argument.
    const auto flag = std::ranges::find(arguments, "--feed-url");
    if (flag != arguments.end() && std::next(flag) != arguments.end()) {
        url = *std::next(flag);
    }
    if (url.empty()) {
        return std::nullopt;
    }
    if (url.ends_with('/')) {
        url += "latest-mac.yml";
    }
    return url;
}

std::optional<std::string> get_feed_url_from_env()
{
    return get_feed_url_from_env(program_arguments());
}

} // namespace installer
