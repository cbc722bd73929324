#include "install/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "brand/build_settings.hpp"
#include "install/log_target.hpp"
#include "support/env.hpp"
#include "support/log.hpp"
#include "support/proxy_url.hpp"
#include "util/system_proxy.hpp"

namespace installer {
namespace {

std::chrono::milliseconds seconds_to_limit(std::uint64_t seconds)
{
    constexpr auto longest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, longest)));
}

} // namespace

HttpProfile http_profile(const Policy& policy, std::shared_ptr<support::http::ProxySignIn> sign_in)
{
    HttpProfile profile{.proxy_url = policy.proxy_url, .sign_in = std::move(sign_in)};
    if (!profile.proxy_url && policy.proxy_pac_url) {
        profile.proxy_script = std::make_shared<ProxyAuto>(*policy.proxy_pac_url);
    }
    return profile;
}

support::http::ClientConfig http_client_config(std::optional<std::uint64_t> timeout_seconds, const HttpProfile& profile)
{
    support::http::ClientConfig config;
    const auto logger = support::log::get(log_target);
    // Set to an empty text still counts as set; a value that is not UTF-8 counts as not set.
    // A proxy named here is used for every host of its scheme: NO_PROXY is not consulted then.
    if (const auto& managed = profile.proxy_url) {
        logger->info("use proxy set by policy: {}", support::shown_proxy(*managed));
        config.http_proxy = *managed;
        config.https_proxy = *managed;
        config.proxy_exceptions_from_environment = false;
    } else if (const auto& automatic = profile.proxy_script) {
        config.proxies_for = [automatic](const std::string& url) { return automatic->proxies_for(url); };
    } else if (auto http = support::env::utf8_either("HTTP_PROXY", "http_proxy")) {
        logger->info("use http proxy: {}", support::shown_proxy(*http));
        config.http_proxy = std::move(http);
        config.proxy_exceptions_from_environment = false;
    } else if (auto https = support::env::utf8_either("HTTPS_PROXY", "https_proxy")) {
        logger->info("use https proxy: {}", support::shown_proxy(*https));
        config.https_proxy = std::move(https);
        config.proxy_exceptions_from_environment = false;
    } else {
        // Automatic discovery: ALL_PROXY and NO_PROXY as the HTTP client reads them, else the system's.
        util::add_system_proxies(config);
    }
    // In the window the user may sign in at a proxy that asks; a silent run has nobody to ask.
    config.sign_in = profile.sign_in;
    const auto limit = seconds_to_limit(timeout_seconds.value_or(default_http_timeout_seconds));
    config.connect_timeout = limit;
    config.read_timeout = limit;
    config.user_agent = std::string(http_user_agent);
    config.trust_anchors = brand::trust_anchors_file();
    return config;
}

support::Result<support::http::Client> create_http_client(std::optional<std::uint64_t> timeout_seconds,
                                                          const HttpProfile& profile)
{
    return support::http::Client::create(http_client_config(timeout_seconds, profile));
}

} // namespace installer
