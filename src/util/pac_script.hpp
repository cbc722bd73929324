// Proxy auto-configuration scripts: FindProxyForURL(url, host) run with the standard helper
// functions (isPlainHostName, dnsDomainIs, shExpMatch, isInNet, dnsResolve, myIpAddress, ...).
// Any thread; blocks for at most the limit given. Fails with what went wrong: a script that does
// not compile, throws, gives no text or takes too long.
#pragma once

#include <chrono>
#include <string>

#include "support/error.hpp"

namespace util {

// The script's answer for `url`, e.g. "PROXY proxy.example:8080; DIRECT". A script that runs past
// `limit` is left to end on its own thread, and the call fails.
[[nodiscard]] support::Result<std::string> run_pac_script(const std::string& script, const std::string& url,
                                                          const std::string& host, std::chrono::milliseconds limit);

} // namespace util
