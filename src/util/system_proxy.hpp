// The last step of automatic proxy discovery, shared by the installer's HTTP clients.
#pragma once

#include "support/http.hpp"

namespace util {

// When `config` names no proxy and neither ALL_PROXY nor all_proxy does (the HTTP client reads
// those itself), the proxies of the system's network settings; NO_PROXY still exempts hosts.
void add_system_proxies(support::http::ClientConfig& config);

} // namespace util
