// Base64 with the standard alphabet and "=" padding, as feeds carry digests, keys and signatures.
// Pure; any thread. Decoding fails on anything but the canonical form, naming what was wrong.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace util {

[[nodiscard]] std::string encode_base64(std::string_view bytes);

// Only the one text that encode_base64 would give for the bytes is accepted, so two different
// texts never stand for one value.
[[nodiscard]] support::Result<std::string> decode_base64(std::string_view text);

} // namespace util
