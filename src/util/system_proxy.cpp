#include "util/system_proxy.hpp"

#include "support/env.hpp"
#include "util/platform.hpp"

namespace util {

void add_system_proxies(support::http::ClientConfig& config)
{
    if (config.http_proxy || config.https_proxy) {
        return;
    }
    for (const char* name : {"ALL_PROXY", "all_proxy"}) {
        if (support::env::non_empty(name)) {
            return;
        }
    }
    auto proxies = system_proxies();
    config.http_proxy = std::move(proxies.http);
    config.https_proxy = std::move(proxies.https);
    config.proxy_exceptions_from_environment = true;
}

} // namespace util
