/*
 * Answers the platform questions for Linux from environment variables, helper programs and
 * libproxy. Folders come from XDG_DATA_HOME or HOME, and languages from the locale variables. The
 * privileged swap and the opening of the app first look up their programs, then run them with
 * argument vectors. Proxies are not read up front: system_proxies() only sends callers to
 * system_proxies_for(), which asks libproxy for each URL.
 */
#include "util/platform.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>
#include <proxy.h>

#include "support/env.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "util/locale_settings.hpp"
#include "util/log_target.hpp"
#include "util/paths.hpp"
#include "util/sudo.hpp"
#include "util/system_helpers.hpp"

namespace util {

std::optional<std::filesystem::path> user_data_dir()
{
    // The base directory rules say a relative XDG_DATA_HOME is invalid and must be ignored.
    const auto xdg_data_home = support::env::non_empty("XDG_DATA_HOME");
    // A relative value such as "data" falls through to the default below HOME, just as an unset
    // one does.
    if (xdg_data_home && std::filesystem::path(*xdg_data_home).is_absolute()) {
        return std::filesystem::path(*xdg_data_home);
    }
    const auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

support::Result<std::filesystem::path> applications_dir()
{
    const auto home = home_dir();
    if (!home) {
        return support::fail("Could not find applications directory");
    }
    return *home / "Applications";
}

std::vector<std::string> preferred_languages()
{
    return languages_from_locale_settings({support::env::non_empty("LANGUAGE"), support::env::non_empty("LC_ALL"),
                                           support::env::non_empty("LC_MESSAGES"), support::env::non_empty("LANG")});
}

unsigned admin_group_id()
{
    return 0;
}

support::Result<std::string> swap_with_admin_rights(const PrivilegedSwap& swap)
{
    // An argument vector: the script is fixed text and every path reaches it as a positional
    // argument, so no shell ever reads a path as code.
    const auto pkexec = system_helper("pkexec");
    if (!pkexec) {
        return std::unexpected(pkexec.error());
    }
    const auto shell = system_helper("sh");
    if (!shell) {
        return std::unexpected(shell.error());
    }
    // With `sh -c`, the word after the script becomes $0. The final "sh" fills that place, so the
    // swap's own arguments start at $1.
    std::vector<std::string> arguments{shell->string(), "-c", privileged_swap_script(), "sh"};
    for (auto& argument : privileged_swap_arguments(swap)) {
        arguments.push_back(std::move(argument));
    }
    support::log::get(log_target)->info("sudo command : {} {}", pkexec->string(), fmt::join(arguments, " "));
    return command_outcome(support::run_process(pkexec->string(), arguments));
}

void open_installed_app(const std::filesystem::path& bundle)
{
    const auto opener = system_helper("xdg-open");
    if (!opener) {
        // The caller gets no result, so the log is the only place this failure shows.
        support::log::get(log_target)->error("cannot open {}: {}", bundle.string(), opener.error());
        return;
    }
    (void)support::run_process(opener->string(), {bundle.string()});
}

SystemProxies system_proxies()
{
    return {.per_url = true};
}

support::Result<std::vector<std::string>> system_proxies_for(const std::string& url)
{
    // One factory for the run: it reads the desktop's settings and keeps the script it fetched.
    static pxProxyFactory* const factory = px_proxy_factory_new();
    // The static is set once, so a factory that could not be made stays null and later calls fail
    // here too.
    if (factory == nullptr) {
        return support::fail("the system's proxy settings cannot be read");
    }
    char** answer = px_proxy_factory_get_proxies(factory, url.c_str());
    if (answer == nullptr) {
        return support::fail("the system's proxy settings give no answer for {}", url);
    }
    std::vector<std::string> proxies;
    for (char** entry = answer; *entry != nullptr; ++entry) {
        // A view into libproxy's array; what is kept must be copied before the array is freed
        // below.
        const std::string_view proxy = *entry;
        if (proxy.starts_with("direct://")) {
            proxies.emplace_back();
        } else if (proxy.starts_with("socks://") || proxy.starts_with("socks5://")) {
            proxies.push_back("socks5h://" + std::string(proxy.substr(proxy.find("://") + 3)));
        } else if (proxy.starts_with("socks4://")) {
            proxies.push_back("socks4a://" + std::string(proxy.substr(9)));
        } else if (proxy.starts_with("http://") || proxy.starts_with("https://")) {
            proxies.emplace_back(proxy);
        }
    }
    px_proxy_factory_free_proxies(answer);
    // Entries with other schemes were left out above. If nothing remains, one empty text stands
    // for direct, so a successful result has at least one entry.
    if (proxies.empty()) {
        proxies.emplace_back();
    }
    return proxies;
}

} // namespace util
