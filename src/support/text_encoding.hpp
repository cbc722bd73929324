// Decoding bytes to UTF-8 text by WHATWG Encoding Standard labels, and the charset of a Content-Type.
// Any thread; decoding never fails: malformed input becomes U+FFFD, unknown labels mean UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// Encoding Standard §4.2 "get an encoding": the encoding's name ("UTF-8", "windows-1252", "Shift_JIS", ...)
// for a label, after trimming ASCII whitespace and ignoring ASCII case; nothing for an unknown label.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// Encoding Standard §6 "decode": a UTF-8, UTF-16LE or UTF-16BE byte-order mark wins over the label and is
// dropped; otherwise the label's encoding decodes, UTF-8 when the label is unknown.
[[nodiscard]] std::string decode(std::string_view bytes, std::string_view label);

// Encoding Standard §6 "UTF-8 decode without BOM": a leading byte-order mark is kept as U+FEFF, and every
// maximal ill-formed subsequence becomes one U+FFFD.
[[nodiscard]] std::string utf8_decode_without_bom(std::string_view bytes);

// MIME Sniffing Standard §4.4 "parse a MIME type", then its "charset" parameter (the first one wins).
// Nothing when the value does not parse or has no charset.
[[nodiscard]] std::optional<std::string> charset_from_content_type(std::string_view content_type);

} // namespace support
