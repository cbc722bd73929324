// A stand-in of the CoreFoundation and SystemConfiguration calls the macOS platform file makes,
// so that file runs on Linux: the system's proxy settings are whatever the test sets here. One
// test thread at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fake_system_configuration {

// One setting: a text, or a number.
using Value = std::variant<std::string, int>;

// The proxy settings SCDynamicStoreCopyProxies gives next, keyed by the kSCPropNetProxies* names
// ("HTTPEnable", "HTTPProxy", ...); nothing makes it give no dictionary at all.
void set_proxies(std::optional<std::map<std::string, Value>> settings);
// What CFLocaleCopyPreferredLanguages gives, most preferred first.
void set_preferred_languages(std::vector<std::string> preferred);

// The managed preferences of "com.vellora.tonemill.converter.installer", each enforced.
using ManagedValue = std::variant<std::string, bool, int>;
void set_managed_preferences(std::map<std::string, ManagedValue> values);

// One entry of a proxy list as CFNetwork gives it: its type ("kCFProxyTypeHTTP", "...None",
// "...AutoConfigurationURL", ...), host and port, or the script's URL or text.
struct Proxy {
    std::string type;
    std::string host = {};
    int port = 0;
    std::string script = {};
};

// What CFNetworkCopyProxiesForURL lists for any URL.
void set_url_proxies(std::vector<Proxy> proxies);
// What a script run by CFNetwork answers; absent: it never answers. With `fails`, it could not be
// fetched or run.
void set_script_answer(std::optional<std::vector<Proxy>> answer, bool fails = false);
// The scripts run so far: "url <script URL> for <target>" or "script <text> for <target>".
[[nodiscard]] std::vector<std::string> scripts_run();
// The URLs CFNetworkCopyProxiesForURL was asked about.
[[nodiscard]] std::vector<std::string> urls_asked();

// Objects handed out owned and not yet released.
[[nodiscard]] int live_dictionaries();

} // namespace fake_system_configuration
