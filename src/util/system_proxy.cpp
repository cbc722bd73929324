#include "util/system_proxy.hpp"

#include <cstdlib>

#include "util/platform.hpp"

namespace util {

void add_system_proxies(support::http::ClientConfig& config)
{
    if (config.http_proxy || config.https_proxy) {
        return;
    }
    for (const char* name : {"ALL_PROXY", "all_proxy"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return;
        }
    }
    auto proxies = system_proxies();
    config.http_proxy = std::move(proxies.http);
    config.https_proxy = std::move(proxies.https);
    config.proxy_exceptions_from_environment = true;
}

} // namespace util
