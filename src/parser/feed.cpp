#include "parser/feed.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "brand/build_settings.hpp"
#include "parser/feed_freshness.hpp"
#include "parser/log_target.hpp"
#include "parser/normalize.hpp"
#include "parser/release_rules.hpp"
#include "parser/signed_feed.hpp"
#include "support/content_type.hpp"
#include "support/log.hpp"
#include "support/text_encoding.hpp"
#include "support/url.hpp"

namespace parser {
namespace {

constexpr int url_attempts = 2;
// Far beyond any real feed; a server that sends more is not sending a feed.
constexpr std::size_t feed_body_limit = 4 * 1024 * 1024;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

// Feed URL text, exactly as given to parse_yml, to the normalised feed read from it.
struct ConfigMap {
    std::mutex lock;
    std::map<std::string, Config, std::less<>> configs;
    // The serial of each feed that carries one, under the same URL text.
    std::map<std::string, std::uint64_t, std::less<>> serials;
};

ConfigMap& config_map()
{
    static ConfigMap CONFIG_MAP;
    return CONFIG_MAP;
}

void store_config(std::string_view url, const Config& config, std::optional<std::uint64_t> serial)
{
    ConfigMap& map = config_map();
    std::lock_guard guard(map.lock);
    map.configs.insert_or_assign(std::string(url), config);
    if (serial) {
        map.serials.insert_or_assign(std::string(url), *serial);
    } else {
        map.serials.erase(std::string(url));
    }
}

// One GET. A failure before the response head is the attempt's error; one after it is the body's.
support::http::RequestResult<UrlResponse> request(const support::http::Client& client, std::string_view url,
                                                  std::chrono::milliseconds deadline)
{
    // The client wants the URL as the URL parser serialises it; text that does not parse is
    // the same failure as a request that cannot be sent.
    const auto parsed = support::Url::parse(url);
    if (!parsed) {
        return std::unexpected(
            support::http::RequestError{support::http::ErrorKind::transport, parsed.error().message()});
    }
    support::http::BoundedBody body(feed_body_limit);
    std::optional<support::http::ResponseHead> head;
    const auto sent = client.send(
        {.url = parsed->href(), .total_timeout = deadline},
        [&](const support::http::ResponseHead& received) {
            head = received;
            return true;
        },
        body.handler());
    if (sent && body.overflowed()) {
        return UrlResponse{*sent, support::fail("the feed is larger than 4 MiB")};
    }
    if (sent) {
        return UrlResponse{*sent, body.take()};
    }
    if (sent.error().kind == support::http::ErrorKind::stream && head) {
        return UrlResponse{*head, std::unexpected(sent.error().to_error())};
    }
    return std::unexpected(sent.error());
}

} // namespace

std::string default_feed_url(std::string_view business, std::string_view product, std::string_view brand)
{
    return fmt::format("https://{}/config/mac/{}/{}/{}/latest-mac.yml", brand::feed_host, business, product, brand);
}

support::http::RequestResult<UrlResponse> get_url_response(const support::http::Client& client, std::string_view url,
                                                           std::chrono::milliseconds deadline)
{
    for (int attempt = 1;; ++attempt) {
        auto response = request(client, url, deadline);
        if (response) {
            return response;
        }
        logger()->info("{} / {}, get {} error {}", attempt, url_attempts, url, response.error());
        if (attempt == url_attempts) {
            return response;
        }
    }
}

support::Result<std::string> decode_body(const UrlResponse& response)
{
    if (!response.body) {
        return std::unexpected(response.body.error());
    }
    std::string label = "utf-8";
    if (const auto content_type = response.head.header("Content-Type")) {
        if (auto charset = support::charset_from_content_type(*content_type)) {
            label = std::move(*charset);
        }
    }
    return support::decode(*response.body, label);
}

support::Result<Config> parse_yml(const support::http::Client& client, std::string_view primary_url,
                                  std::string_view alternate_url, const FeedTrust& trust)
{
    logger()->info("start get feed info from {}", primary_url);
    // Why the last feed that came was refused: its signature, or what time allows of it.
    std::optional<support::Error> refusal;
    // The proxy that kept a feed back for want of a sign-in: it, not the feed, is what to fix.
    std::optional<std::string> proxy_refusal;
    // A feed that fails the signature check is no feed at all: the next URL is tried as after silence.
    const auto fetch = [&](std::string_view url) -> std::optional<UrlResponse> {
        auto response = get_url_response(client, url);
        if (!response) {
            if (response.error().kind == support::http::ErrorKind::proxy_refused) {
                proxy_refusal = response.error().message;
            }
            return std::nullopt;
        }
        if (!trust.signed_release()) {
            return std::move(*response);
        }
        auto verified = response->body ? trust.verify(*response->body) : std::unexpected(response->body.error());
        if (!verified) {
            logger()->error("the feed from {} is refused: {}", url, verified.error());
            refusal = support::Error(fmt::format("the feed is not signed by the product's maker: {}", verified.error()),
                                     support::FailureKind::signature);
            return std::nullopt;
        }
        if (!trust.fresh) {
            return std::move(*response);
        }
        auto fresh = trust.fresh(url, *response);
        if (!fresh) {
            logger()->error("the feed from {} is refused: {}", url, fresh.error());
            refusal = fresh.error();
            return std::nullopt;
        }
        response->body = std::move(*fresh);
        return std::move(*response);
    };
    auto response = fetch(primary_url);
    // An error page is a response: only silence from the primary server brings in the alternate.
    if (!response && !alternate_url.empty()) {
        logger()->info("try to use {}", alternate_url);
        response = fetch(alternate_url);
    }
    if (!response) {
        if (refusal) {
            return std::unexpected(*refusal);
        }
        if (proxy_refusal) {
            return support::fail(support::FailureKind::proxy_refused, "{} ({})", feed_failure_message, *proxy_refusal);
        }
        return support::fail(support::FailureKind::feed, "{}", feed_failure_message);
    }
    // What was signed are the bytes; the charset in the header is not, so a signed feed is UTF-8.
    const auto text = trust.signed_release() && response->body
                          ? support::Result<std::string>(support::decode(*response->body, "utf-8"))
                          : decode_body(*response);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto parsed = parse_config(*text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (auto roles = check_roles(*parsed); !roles) {
        return std::unexpected(roles.error());
    }
    auto config = normalize_config(std::move(*parsed), primary_url, alternate_url);
    if (!config) {
        return std::unexpected(config.error());
    }
    if (auto digests = check_digests(*config, trust.signed_release()); !digests) {
        return std::unexpected(digests.error());
    }
    logger()->info("parse {} finish, verison {}, component count {}", primary_url, config->version,
                   config->componments.size());
    const auto serial = response->body ? read_serial(split_signed_feed(*response->body).document) : std::nullopt;
    store_config(primary_url, *config, serial);
    return config;
}

std::optional<Config> get_config_from_map(std::string_view url)
{
    ConfigMap& map = config_map();
    std::lock_guard guard(map.lock);
    const auto found = map.configs.find(url);
    if (found == map.configs.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<FeedRelease> get_release_from_map(std::string_view url)
{
    ConfigMap& map = config_map();
    std::lock_guard guard(map.lock);
    const auto found = map.configs.find(url);
    if (found == map.configs.end()) {
        return std::nullopt;
    }
    const auto serial = map.serials.find(url);
    return FeedRelease{found->second.version,
                       serial == map.serials.end() ? std::nullopt : std::optional<std::uint64_t>(serial->second)};
}

support::Result<Component> get_alternate_component(const support::http::Client& client, std::string_view feed_url,
                                                   std::string_view role, const FeedTrust& trust)
{
    // Two tasks missing the feed at once both fetch it; the second store replaces an equal copy.
    if (!get_config_from_map(feed_url) && !parse_yml(client, feed_url, "", trust)) {
        return support::fail("{}", feed_failure_message);
    }
    // The feed and its serial together, as one fetch stored them.
    const auto config = get_config_from_map(feed_url);
    const auto release = get_release_from_map(feed_url);
    if (!config || !release || release->version != config->version) {
        return support::fail("not found");
    }
    // A digest is a release's: one from another release, older or newer, would install that
    // release's file under this one's name, past the version floor and the serial alike.
    if (!trust.release && trust.signed_release()) {
        logger()->error("the feed at {} is not compared with any release; its digests are not taken", feed_url);
        return support::fail("another release");
    }
    if (trust.release) {
        const bool same_version = release->version == trust.release->version;
        const bool serial_kept =
            !trust.release->serial || (release->serial && *release->serial >= *trust.release->serial);
        if (!same_version || !serial_kept) {
            logger()->error(
                "the feed at {} is release {} (serial {}), not the one being installed, {} (serial {}); its "
                "digests are not taken",
                feed_url, release->version, release->serial ? std::to_string(*release->serial) : "none",
                trust.release->version, trust.release->serial ? std::to_string(*trust.release->serial) : "none");
            return support::fail("another release");
        }
    }
    const auto found = std::ranges::find(config->componments, role, &Component::role);
    if (found == config->componments.end()) {
        return support::fail("not found");
    }
    logger()->info("found alternate component {}, md5 {}", role, found->md5);
    return *found;
}

} // namespace parser
