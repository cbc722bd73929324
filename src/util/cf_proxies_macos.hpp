// The proxies CFNetwork decides on for a URL, read into plain values, with any auto-configuration
// script they name run first: on a run loop of the calling thread, within a time limit. macOS only;
// any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <CFNetwork/CFNetwork.h>

#include "support/error.hpp"

namespace util::cf_proxies {

struct Proxy {
    enum class Kind { direct, http, socks };
    Kind kind = Kind::direct;
    std::string host; // an IPv6 address in brackets
    int port = 0;     // 0: the kind's default
};

// `proxies` as CFNetwork lists them (kCFProxyTypeKey and the rest), in order; a script named by
// URL or by its text is run for `target` and its answer takes its place. Entries of kinds the
// installer cannot speak (FTP) are passed over. Fails when a script cannot be had or run in time.
[[nodiscard]] support::Result<std::vector<Proxy>> read(CFArrayRef proxies, CFURLRef target,
                                                       std::chrono::milliseconds limit);

// Runs the script `script` (its text) for `target`, as read() runs one.
[[nodiscard]] support::Result<std::vector<Proxy>> run_script(const std::string& script, CFURLRef target,
                                                             std::chrono::milliseconds limit);

// A CFURL of `url`, or nullptr; the caller releases it.
[[nodiscard]] CFURLRef make_url(const std::string& url);

} // namespace util::cf_proxies
