/*
 * Turns the proxy environment variables into WebKit proxy settings on the context's website data
 * manager. Each value is parsed first and only the resulting address is passed on. With no proxy
 * variable set, the manager gets the default mode, and NO_PROXY is not consulted.
 */
#include "shell/gtk/web_proxy.hpp"

#include <optional>
#include <string>

#include "support/env.hpp"
#include "support/proxy_url.hpp"

namespace shell::gtk {
namespace {

struct ProxySettingsDeleter {
    void operator()(WebKitNetworkProxySettings* settings) const { webkit_network_proxy_settings_free(settings); }
};

} // namespace

void set_web_proxy_from_environment(WebKitWebContext* context)
{
    const auto http = support::env::utf8_either("HTTP_PROXY", "http_proxy");
    const auto https = support::env::utf8_either("HTTPS_PROXY", "https_proxy");
    const auto all = support::env::utf8_either("ALL_PROXY", "all_proxy");
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
    if (!http && !https && !all) {
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
        return;
    }
    // Empty for both an unset and an unparsable value, so the raw text never reaches WebKit.
    const auto address = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (!value) {
            return std::nullopt;
        }
        auto proxy = support::parse_proxy_url(*value);
        return proxy ? std::optional(proxy->address()) : std::nullopt;
    };
    const auto default_proxy = address(all);
    const auto no_proxy = support::env::utf8_either("NO_PROXY", "no_proxy").value_or("");
    // "localhost,example.org" becomes two hosts that bypass the proxy.
    gchar** ignored = g_strsplit(no_proxy.c_str(), ",", -1);
    // The ALL_PROXY address is the fallback for schemes without their own entry; null means there
    // is no fallback.
    std::unique_ptr<WebKitNetworkProxySettings, ProxySettingsDeleter> settings(webkit_network_proxy_settings_new(
        default_proxy ? default_proxy->c_str() : nullptr, const_cast<const gchar* const*>(ignored)));
    g_strfreev(ignored);
    // A scheme's own address takes precedence over the fallback: with HTTP_PROXY and ALL_PROXY
    // both valid, http uses the former and https the latter.
    if (const auto proxy = address(http)) {
        webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), "http", proxy->c_str());
    }
    if (const auto proxy = address(https)) {
        webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), "https", proxy->c_str());
    }
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
}

} // namespace shell::gtk
