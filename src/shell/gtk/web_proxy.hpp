// The web views' proxy, taken from the same variables the installer's own HTTP client reads, but
// handed to WebKit as an address only: left to itself, WebKit's network process reads the raw
// values through libproxy and prints one it cannot parse, password included, on standard error.
#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Custom settings with each scheme's proxy address when HTTP_PROXY/http_proxy, HTTPS_PROXY/
// https_proxy or ALL_PROXY/all_proxy is set (a value that is no proxy address means no proxy);
// the system's settings when none is.
void set_web_proxy_from_environment(WebKitWebContext* context);

} // namespace shell::gtk
