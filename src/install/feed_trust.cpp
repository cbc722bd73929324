/*
 * Turns the signing key's three states into a feed check: an unreadable key refuses every feed
 * with its own error, an absent key gives an empty trust, and a present key verifies the signature
 * split from the body.
 */
#include "install/feed_trust.hpp"

#include <string>

#include "parser/signed_feed.hpp"

namespace installer {

parser::FeedTrust feed_trust(const util::SigningKey& key, std::string_view app_id)
{
    if (!key) {
        return {[error = key.error()](std::string_view) -> support::Result<void> { return std::unexpected(error); }};
    }
    if (!key->has_value()) {
        return {};
    }
    // Key and app id are copied because the check can outlive both arguments.
    return {[key = **key, app_id = std::string(app_id)](std::string_view body) {
        const auto feed = parser::split_signed_feed(body);
        return key.verify_feed(app_id, feed.document, feed.signature);
    }};
}

support::Result<parser::FeedTrust> checked_feed_trust(const util::SigningKey& key, std::string_view app_id)
{
    if (!key) {
        return std::unexpected(support::Error(key.error()).or_kind(support::FailureKind::signature));
    }
    return feed_trust(key, app_id);
}

} // namespace installer
