// Fetching a feed: the default feed URL, GET with two attempts, body decoding, parse_yml with its
// fallback URL, the process-wide feed cache and the alternate-component lookup. Calls block their
// thread; any number of tasks may call at once. Failures are Error values, logged as they happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "parser/config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace parser {

// "https://<feed host>/config/mac/<business>/<product>/<brand>/latest-mac.yml", the three texts
// inserted as they are; the URL parser escapes what needs it when the URL is used.
[[nodiscard]] std::string default_feed_url(std::string_view business, std::string_view product, std::string_view brand);

// A response whatever its status. The body is read whole on arrival, up to 4 MiB; when it broke
// off after the head, `body` holds the client's error, and past 4 MiB "the feed is larger than
// 4 MiB" (the rest is never received).
struct UrlResponse {
    support::http::ResponseHead head;
    support::Result<std::string> body;
};

// How long one attempt at a feed may take in all: a server that drips its answer must not keep the
// page at "Parsing" for ever, whatever the client's stall limit.
inline constexpr std::chrono::milliseconds feed_request_deadline{60'000};

// GET with two immediate attempts, each within `deadline`; each failure to get a response is
// logged. The last attempt's failure when both fail.
[[nodiscard]] support::http::RequestResult<UrlResponse> get_url_response(
    const support::http::Client& client, std::string_view url,
    std::chrono::milliseconds deadline = feed_request_deadline);

// The body as UTF-8 text: a byte-order mark first, else the Content-Type charset by Encoding
// Standard label, else UTF-8; malformed bytes become U+FFFD. Fails only on a body that broke off
// or was too large.
[[nodiscard]] support::Result<std::string> decode_body(const UrlResponse& response);

// Which release a feed is: its version and, when it carries one, its serial.
struct FeedRelease {
    std::string version;
    std::optional<std::uint64_t> serial;

    friend bool operator==(const FeedRelease&, const FeedRelease&) = default;
};

// How far a feed is trusted. With `verify`, a release is signed: the raw body must pass it before
// it is read (a body that does not counts as no response, so the alternate is tried and must pass
// too), and the signed rules of check_digests apply. Without it, releases are unsigned.
struct FeedTrust {
    std::function<support::Result<void>(std::string_view body)> verify;
    // What time allows of a verified feed from `url`: the body to read (this one, or a newer one
    // remembered from before) or the refusal, with its own kind. Empty: every verified feed is fresh.
    std::function<support::Result<std::string>(std::string_view url, const UrlResponse& response)> fresh;
    // The release the primary feed gave, once read: a digest from the default feed is taken only
    // from a feed of the same version whose serial is not lower. Without one, a signed release
    // takes no digest from there at all.
    std::optional<FeedRelease> release;

    [[nodiscard]] bool signed_release() const { return static_cast<bool>(verify); }
};

// Fetches the primary URL, or the alternate (when not empty) if the primary gives no response at
// all, checks it against `trust`, then reads it, keeps it to the release rules, normalises it
// against the primary URL and caches it under the primary URL's exact text. A feed that no URL
// gave is "get yml info failure", naming the proxy when one kept it back for want of a sign-in
// (a proxy_refused failure); one that did not verify is a signature failure.
[[nodiscard]] support::Result<Config> parse_yml(const support::http::Client& client, std::string_view primary_url,
                                                std::string_view alternate_url, const FeedTrust& trust = {});

// A copy of the cached feed for exactly this URL text.
[[nodiscard]] std::optional<Config> get_config_from_map(std::string_view url);

// The release of the cached feed for exactly this URL text: its version, and its serial when the
// feed carries one.
[[nodiscard]] std::optional<FeedRelease> get_release_from_map(std::string_view url);

// The first component of the feed at `feed_url` (cached, else fetched) whose role is `role`.
inline constexpr std::string_view feed_failure_message = "get yml info failure";

// Fails with "get yml info failure" when the feed cannot be had, "not found" when no role matches,
// and "another release" when the feed is not `trust.release` (see FeedTrust::release).
[[nodiscard]] support::Result<Component> get_alternate_component(const support::http::Client& client,
                                                                 std::string_view feed_url, std::string_view role,
                                                                 const FeedTrust& trust = {});

} // namespace parser
