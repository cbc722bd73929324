// The charset parameter of a Content-Type header value, read by the MIME Sniffing Standard's parser.
// Any thread; never fails: a value that does not parse gives no charset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// MIME Sniffing Standard §4.4 "parse a MIME type", then its "charset" parameter (the first one wins).
// Nothing when the value does not parse or has no charset.
[[nodiscard]] std::optional<std::string> charset_from_content_type(std::string_view content_type);

} // namespace support
