// A proxy setting read by its structure: scheme, host, port and credentials, so that the address
// can be logged and shown without the user name and password, whatever characters those hold.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

struct ProxyUrl {
    std::string scheme; // lower case; "http" when the setting names none
    std::string host;   // as written; an IPv6 address keeps its brackets
    std::string port;   // digits, or empty for the scheme's default
    bool has_credentials = false;
    std::string user;     // percent-decoded
    std::string password; // percent-decoded

    // "scheme://host[:port]": all of the setting that may appear in a log line or a message.
    [[nodiscard]] std::string address() const;
};

// Reads "[scheme://][user[:password]@]host[:port][/]". The host is what follows the last "@", so a
// password may hold "/", "#", "?", "@" or anything else. A failure never quotes the setting.
[[nodiscard]] Result<ProxyUrl> parse_proxy_url(std::string_view value);

// What of a proxy setting may reach a log line, a message or a child: its address alone, or
// "(not a proxy address)" for a setting that cannot be read as one (it may hold a secret anyway).
[[nodiscard]] std::string shown_proxy(std::string_view value);

} // namespace support
