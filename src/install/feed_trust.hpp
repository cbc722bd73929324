// The trust a feed needs in this installer: with the maker's key built in, a signature over the
// feed's exact bytes, bound to this product's appId; without one, none.
#pragma once

#include <string_view>

#include "parser/feed.hpp"
#include "util/signature.hpp"

namespace installer {

// A malformed key gives a trust that refuses every feed, never one that passes unsigned feeds.
[[nodiscard]] parser::FeedTrust feed_trust(const util::SigningKey& key, std::string_view app_id);

// feed_trust, or the key's own failure (a signature failure) when it cannot be read: a build whose
// key is unreadable must refuse to run, not install unchecked files.
[[nodiscard]] support::Result<parser::FeedTrust> checked_feed_trust(const util::SigningKey& key,
                                                                    std::string_view app_id);

} // namespace installer
