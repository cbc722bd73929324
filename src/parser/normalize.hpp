// Normalisation of a parsed feed: every URL made absolute against the feed's own URL, and the
// main archive appended to the component list as the "installer" entry. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "parser/config.hpp"
#include "support/error.hpp"
#include "support/url.hpp"

namespace parser {

// The base when neither feed URL parses; its host is reserved and never resolves.
inline constexpr std::string_view placeholder_base_url = "https://feed-base.invalid/";

// Text starting with "http" comes back unchanged; otherwise one leading "/" is dropped and the rest
// resolved against `base`, so "/files/a.zip" stays inside the feed's folder. Fails when the
// reference cannot be resolved (another scheme, a malformed host).
[[nodiscard]] support::Result<std::string> convert_to_absolute_url(const support::Url& base, std::string_view url);

// Resolves against the primary URL when it is absolute, else the alternate when given, else the
// placeholder. Fails on an empty `files` list, an alternate that does not parse, or a URL that
// cannot be resolved.
[[nodiscard]] support::Result<Config> normalize_config(Config config, std::string_view primary_url,
                                                       std::string_view alternate_url);

} // namespace parser
