// WHATWG URL Standard URLs of the http and https schemes: parsing (relative references against a base
// included), serialising, path segments and the query read and written as form pairs.
// Any thread; a URL that does not parse is an Error value with the reason, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/form_urlencoded.hpp"

namespace support {

class Url {
public:
    // URL Standard §4.4 "basic URL parser" without state override: `input` is an absolute http(s) URL, or a
    // reference resolved against `base`. Input that is not UTF-8 and schemes other than http and https fail.
    [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // §4.5 "URL serializer", fragment included.
    [[nodiscard]] std::string href() const;

    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    // Userinfo in its percent-encoded form, empty when absent.
    [[nodiscard]] const std::string& username() const noexcept { return username_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }
    // §3.6 "host serializer": a lower-case ASCII domain, dotted IPv4, or a bracketed compressed IPv6 address.
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    // Absent when the URL gives none or gives the scheme's default (80 for http, 443 for https).
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    // The port a connection goes to: the given one or the scheme's default.
    [[nodiscard]] std::uint16_t port_or_default() const noexcept;
    // The path as serialised, "/" followed by the segments joined with "/".
    [[nodiscard]] std::string path() const;
    // The path's segments in serialised form: percent-escapes stay as they are, non-ASCII is percent-encoded.
    // A path ending in "/" has an empty last segment. Never empty for http and https.
    [[nodiscard]] const std::vector<std::string>& path_segments() const noexcept { return path_; }
    // Without the leading "?" / "#"; absent differs from empty ("http://h/?" has an empty query).
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // The query read as application/x-www-form-urlencoded (§5.1).
    [[nodiscard]] QueryPairs query_pairs() const;
    // Replaces the query with the pairs serialised by §5.2; no pairs leave no query, as URLSearchParams does.
    void set_query_pairs(const QueryPairs& pairs);
    // URLSearchParams.append: the existing query is read as pairs, the pair added, and all written again.
    void append_query_pair(std::string_view name, std::string_view value);

    friend bool operator==(const Url&, const Url&) = default;

private:
    Url() = default;
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

} // namespace support
