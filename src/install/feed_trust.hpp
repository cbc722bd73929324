// The trust a feed needs in this installer: with the maker's key built in, a signature over the
// feed's exact bytes, bound to this product's appId; without one, none.
#pragma once

#include <string_view>

#include "parser/feed.hpp"
#include "util/signature.hpp"

namespace installer {

// A malformed key gives a trust that refuses every feed, never one that passes unsigned feeds.
[[nodiscard]] parser::FeedTrust feed_trust(const util::SigningKey& key, std::string_view app_id);

// feed_trust with the built-in key and this installer's product.
[[nodiscard]] parser::FeedTrust built_in_feed_trust();

} // namespace installer
