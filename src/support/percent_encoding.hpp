// Percent-encoding of single bytes and percent-decoding of text, as URL Standard §1.3 defines them.
// Any thread; never fails: a "%" not followed by two hex digits is kept as it stands.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Appends "%XY" for `byte`, upper-case hex as the URL serializer writes it.
void append_percent_encoded_byte(std::string& out, unsigned char byte);

// §1.3 "percent-decode": every "%XY" becomes the byte XY; the result may hold any byte, "/" and NUL too.
[[nodiscard]] std::string percent_decode(std::string_view input);

} // namespace support
