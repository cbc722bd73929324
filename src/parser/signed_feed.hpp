// Where a feed's signature travels: one last line, "# signature: <Base64>", which every YAML reader
// (older installers' included) skips as a comment. The signature covers every byte before that
// line, exactly as served, so it is checked on the raw body before anything reads it. Pure.
#pragma once

#include <string>
#include <string_view>

namespace parser {

inline constexpr std::string_view feed_signature_prefix = "# signature: ";

struct SignedFeed {
    std::string_view document;  // the signed bytes: the whole body when there is no signature line
    std::string_view signature; // the Base64 text; empty when the body has no signature line
};

// Only the very last line counts (one final line break may follow it).
[[nodiscard]] SignedFeed split_signed_feed(std::string_view body);

// `document` must end with a line break; the result is what split_signed_feed takes apart again.
[[nodiscard]] std::string append_feed_signature(std::string_view document, std::string_view signature);

} // namespace parser
