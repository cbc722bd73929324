// WHATWG URL Standard hosts of special URLs: IPv4 and IPv6 addresses, and domains by UTS #46 through ICU.
// Any thread; a host that does not parse is an Error value with the reason, never an exception.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// URL Standard §3.5 "host parser" for special URLs, giving the §3.6 serialisation: a lower-case ASCII
// domain, dotted IPv4, or a bracketed compressed IPv6 address. `input` is still percent-encoded.
[[nodiscard]] Result<std::string> parse_host(std::string_view input);

} // namespace support
