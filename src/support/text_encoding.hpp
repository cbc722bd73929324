// Decoding bytes to UTF-8 text by WHATWG Encoding Standard labels, and telling UTF-8 from other bytes.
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

// Whether `bytes` are well-formed UTF-8 (a byte-order mark included), the one test of "is this text".
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `text` in double quotes for an error message or a log line: quotes and backslashes escaped, control
// bytes (and every byte of 0x80 and above unless the whole is UTF-8) as \xNN, so no input garbles the line.
[[nodiscard]] std::string quoted(std::string_view text);

} // namespace support
