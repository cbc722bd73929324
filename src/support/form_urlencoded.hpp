// application/x-www-form-urlencoded, as URL Standard §5 defines it for URLSearchParams and HTML forms.
// Any thread; never fails: bytes that are not UTF-8 are read as U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// Name and value of one application/x-www-form-urlencoded pair, as text (not encoded).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// URL Standard §5.2 "application/x-www-form-urlencoded serializer" (UTF-8, space as "+").
[[nodiscard]] std::string form_urlencoded_serialize(const QueryPairs& pairs);

// URL Standard §5.1 "application/x-www-form-urlencoded parser"; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] QueryPairs form_urlencoded_parse(std::string_view input);

} // namespace support
