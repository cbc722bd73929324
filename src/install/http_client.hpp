// The installer's HTTP client: the proxy named by HTTP_PROXY/http_proxy or else HTTPS_PROXY/https_proxy,
// one time limit for connecting and for each read, and a fixed User-Agent. Any thread; reads the
// environment on every call; fails only on a proxy value that is not a usable proxy URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/http.hpp"

namespace installer {

// Sent unchanged on every request, whatever system the installer runs on.
inline constexpr std::string_view http_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) OnlineInstaller/0.0.1";

inline constexpr std::uint64_t default_http_timeout_seconds = 30;

// The client's configuration: the connect and read limits are `timeout_seconds` (30 when absent;
// 0 means no limit) and https trusts the build's trust anchors setting. Writes "use http proxy: ..." or "use https
// proxy: ..." when a variable names one.
[[nodiscard]] support::http::ClientConfig http_client_config(std::optional<std::uint64_t> timeout_seconds);

// Builds the client from that configuration without contacting any server. A proxy value that is
// empty or not an http(s) URL (a bare "host:port" is read as http) is the client's builder error.
[[nodiscard]] support::Result<support::http::Client> create_http_client(std::optional<std::uint64_t> timeout_seconds);

} // namespace installer
