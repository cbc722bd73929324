// The installer's HTTP client: the policy's proxy or proxy script, else the proxy named by
// HTTP_PROXY/http_proxy or else HTTPS_PROXY/https_proxy, else the system's; one time limit for
// connecting and for each read, and a fixed User-Agent. Any thread; reads the environment on every
// call; fails only on a proxy value that is not a usable proxy URL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/policy.hpp"
#include "install/proxy_auto.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace installer {

// How a run's requests go out, chosen once by whoever starts the run and shared by every client it
// makes: an administrator's proxy or proxy script, and who signs in at proxies.
struct HttpProfile {
    // The policy's proxy for every request; wins over everything else.
    std::optional<std::string> proxy_url;
    // The policy's proxy script, one per process so its decisions are kept between runs.
    std::shared_ptr<ProxyAuto> proxy_script;
    // The user, through the window; none in a run that has nobody to ask.
    std::shared_ptr<support::http::ProxySignIn> sign_in;
};

[[nodiscard]] HttpProfile http_profile(const Policy& policy, std::shared_ptr<support::http::ProxySignIn> sign_in);

// Sent unchanged on every request, whatever system the installer runs on.
inline constexpr std::string_view http_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) OnlineInstaller/0.0.1";

inline constexpr std::uint64_t default_http_timeout_seconds = 30;

// The client's configuration: the connect and read limits are `timeout_seconds` (30 when absent;
// 0 means no limit) and https trusts the build's trust anchors setting. Writes "use http proxy: ..." or "use https
// proxy: ..." when a variable names one.
[[nodiscard]] support::http::ClientConfig http_client_config(std::optional<std::uint64_t> timeout_seconds,
                                                             const HttpProfile& profile = {});

// Builds the client from that configuration without contacting any server. A proxy value that is
// empty or not an http(s) URL (a bare "host:port" is read as http) is the client's builder error.
[[nodiscard]] support::Result<support::http::Client> create_http_client(std::optional<std::uint64_t> timeout_seconds,
                                                                        const HttpProfile& profile = {});

} // namespace installer
