// What a signed feed promises about time: a `serial` that only grows from one feed of a product to
// the next, and the time it `expires` (UTC), two top-level keys inside the signed bytes, which older
// installers skip. Pure and thread-safe; a key that is missing or malformed is an Error naming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace parser {

struct Freshness {
    std::uint64_t serial = 0;
    std::chrono::sys_seconds expires;

    friend bool operator==(const Freshness&, const Freshness&) = default;
};

// Both keys of a feed document (the signed part of a body, or a whole unsigned one).
[[nodiscard]] support::Result<Freshness> read_freshness(std::string_view document);

// The serial alone, when the document has a valid one.
[[nodiscard]] std::optional<std::uint64_t> read_serial(std::string_view document);

// "2027-03-18T12:00:00Z", the form of `expires`.
[[nodiscard]] std::string format_utc(std::chrono::sys_seconds time);
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text);

// An HTTP Date header in its one current form, "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

} // namespace parser
