/*
 * Answers the platform questions for macOS through Core Foundation, CFNetwork and
 * SystemConfiguration, with helper programs for the privileged swap and for opening the app.
 * system_proxies() reads fixed proxies itself, but when a script or discovery is switched on it
 * only sets per_url, and callers then go to system_proxies_for() with each URL. Managed settings
 * are turned into JSON text for the caller to judge. References obtained from Copy or Create
 * functions are owned here and must be released on each way out, while values taken out of a
 * dictionary or array are borrowed from it.
 */
#include "util/platform.hpp"

#include <chrono>

#include <fmt/format.h>

#include <SystemConfiguration/SystemConfiguration.h>

#include "support/log.hpp"
#include "support/process.hpp"
#include "util/cf_proxies_macos.hpp"
#include "util/cf_values_macos.hpp"
#include "util/log_target.hpp"
#include "util/paths.hpp"
#include "util/privileged_swap.hpp"
#include "util/system_helpers.hpp"

namespace util {
namespace {

// A script the system's settings name gets this long to be fetched and run for one host.
constexpr std::chrono::milliseconds system_script_limit{5000};

using cf::text_of;

// Text as a JSON string: quotes, backslashes and control characters escaped.
std::string quoted_json(const std::string& text)
{
    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is. For example, a"b
    // becomes "a\"b" with its outer quotes.
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            json += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::optional<std::string> text_value(CFDictionaryRef settings, CFStringRef key)
{
    return text_of(CFDictionaryGetValue(settings, key));
}

std::optional<int> number_value(CFDictionaryRef settings, CFStringRef key)
{
    return cf::int_of(CFDictionaryGetValue(settings, key));
}

// Both kinds of proxy are spoken to in plain http; an https proxy tunnels with CONNECT.
std::optional<std::string> proxy_url(CFDictionaryRef settings, CFStringRef enable, CFStringRef host, CFStringRef port)
{
    // A missing switch counts as off, so a host that is still filled in for a disabled proxy is
    // not used.
    if (number_value(settings, enable).value_or(0) == 0) {
        return std::nullopt;
    }
    auto name = text_value(settings, host);
    if (!name || name->empty()) {
        return std::nullopt;
    }
    if (name->find(':') != std::string::npos && name->front() != '[') {
        name = "[" + *name + "]";
    }
    const auto number = number_value(settings, port);
    // Without a port above 0 the URL carries none, and the choice is left to whoever uses it.
    return "http://" + *name + (number && *number > 0 ? ":" + std::to_string(*number) : std::string());
}

} // namespace

std::optional<std::filesystem::path> user_data_dir()
{
    const auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / "Library" / "Application Support";
}

support::Result<std::filesystem::path> applications_dir()
{
    return std::filesystem::path("/Applications");
}

std::vector<std::string> preferred_languages()
{
    std::vector<std::string> languages;
    const CFArrayRef preferred = CFLocaleCopyPreferredLanguages();
    if (preferred == nullptr) {
        return languages;
    }
    for (CFIndex index = 0; index < CFArrayGetCount(preferred); ++index) {
        // The element belongs to the array, so its text is taken out before the array is released
        // and the element itself is not released. Entries that give no text are skipped; the order
        // is kept.
        if (auto language = text_of(CFArrayGetValueAtIndex(preferred, index))) {
            languages.push_back(std::move(*language));
        }
    }
    CFRelease(preferred);
    return languages;
}

unsigned admin_group_id()
{
    // The "admin" group, which has this number on every macOS.
    return 80;
}

support::Result<std::string> swap_with_admin_rights(const PrivilegedSwap& swap)
{
    return swap_with_gui_sudo(swap);
}

void open_installed_app(const std::filesystem::path& bundle)
{
    const auto opener = system_helper("open");
    if (!opener) {
        support::log::get(log_target)->error("cannot open {}: {}", bundle.string(), opener.error());
        return;
    }
    (void)support::run_process(opener->string(), {bundle.string()});
}

support::Result<std::vector<std::string>> system_proxies_for(const std::string& url)
{
    const CFDictionaryRef settings = CFNetworkCopySystemProxySettings();
    if (settings == nullptr) {
        return support::fail("the system's proxy settings cannot be read");
    }
    const CFURLRef target = cf_proxies::make_url(url);
    if (target == nullptr) {
        CFRelease(settings);
        return support::fail("the system cannot read the address {}", url);
    }
    const CFArrayRef listed = CFNetworkCopyProxiesForURL(target, settings);
    // `target` and the list must still be alive here: an entry can name a script, which is run for
    // this URL within the limit.
    auto read = cf_proxies::read(listed, target, system_script_limit);
    CFRelease(listed);
    CFRelease(target);
    CFRelease(settings);
    // Tested after the releases, so the failing and the succeeding path both free all three
    // objects.
    if (!read) {
        return std::unexpected(read.error());
    }
    std::vector<std::string> proxies;
    for (const auto& proxy : *read) {
        const std::string port = proxy.port > 0 ? ":" + std::to_string(proxy.port) : std::string();
        switch (proxy.kind) {
            case cf_proxies::Proxy::Kind::direct:
                proxies.emplace_back();
                break;
            case cf_proxies::Proxy::Kind::http:
                proxies.push_back("http://" + proxy.host + port);
                break;
            case cf_proxies::Proxy::Kind::socks:
                proxies.push_back("socks5h://" + proxy.host + port);
                break;
        }
    }
    // A script that lists nothing usable means a direct connection, as for a browser.
    if (proxies.empty()) {
        proxies.emplace_back();
    }
    return proxies;
}

SystemProxies system_proxies()
{
    const CFDictionaryRef settings = SCDynamicStoreCopyProxies(nullptr);
    // No settings at all is treated like no proxy: both URLs are absent and per_url stays false.
    if (settings == nullptr) {
        return {};
    }
    // A script or discovery decides per URL, through CFNetwork; fixed proxies are read here.
    if (number_value(settings, kSCPropNetProxiesProxyAutoConfigEnable).value_or(0) != 0 ||
        number_value(settings, kSCPropNetProxiesProxyAutoDiscoveryEnable).value_or(0) != 0) {
        CFRelease(settings);
        return SystemProxies{std::nullopt, std::nullopt, true};
    }
    SystemProxies found{
        proxy_url(settings, kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy, kSCPropNetProxiesHTTPPort),
        proxy_url(settings, kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy, kSCPropNetProxiesHTTPSPort)};
    CFRelease(settings);
    return found;
}

support::Result<std::optional<ManagedSettings>> managed_settings(const std::string& domain,
                                                                 const std::vector<std::string>& keys)
{
    // The domain serves as the application identifier in the preference lookups below, so it has
    // to outlive the loop.
    const CFStringRef application = CFStringCreateWithCString(nullptr, domain.c_str(), kCFStringEncodingUTF8);
    if (application == nullptr) {
        return support::fail("cannot read the managed preferences of {}", domain);
    }
    ManagedSettings settings{"the managed preferences of " + domain, {}};
    for (const auto& key : keys) {
        const CFStringRef name = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
        if (name == nullptr) {
            // A key that cannot be made into a system string is passed over; the other keys are
            // still read.
            continue;
        }
        // Only what an administrator enforces counts, never what a user set for themselves.
        if (CFPreferencesAppValueIsForced(name, application)) {
            const CFPropertyListRef value = CFPreferencesCopyAppValue(name, application);
            std::string json = "{}"; // of no type a key takes, so the caller names it
            // A boolean becomes bare true or false and text becomes a quoted string, so the caller
            // can tell true from "true". A value that is neither keeps the "{}" and is still
            // reported under its key.
            if (value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID()) {
                json = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
            } else if (const auto text = text_of(value)) {
                json = quoted_json(*text);
            }
            // CFRelease must not be given null, and a forced key can still come back without a
            // value.
            if (value != nullptr) {
                CFRelease(value);
            }
            settings.values.emplace_back(key, std::move(json));
        }
        CFRelease(name);
    }
    CFRelease(application);
    // Nothing enforced gives an empty optional instead of a source without values, so callers can
    // tell that no policy applies.
    if (settings.values.empty()) {
        return std::nullopt;
    }
    return settings;
}

} // namespace util
