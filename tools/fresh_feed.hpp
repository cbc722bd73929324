// The publishing tool's side of fresh feeds: the `serial` and `expires` keys a signed feed carries,
// chosen at signing time and written into the document before it is signed, and `refresh`, which
// signs the same release again with a higher serial and a later expiry for a scheduled job.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parser/feed_freshness.hpp"
#include "support/error.hpp"

namespace publish {

inline constexpr int default_expiry_days = 90;
// `verify` warns when a feed expires sooner than this: time enough for the refresh job to run.
inline constexpr int expiry_warning_days = 14;

struct FreshnessChoice {
    std::optional<std::uint64_t> serial;
    std::optional<std::filesystem::path> previous_feed;
    int expires_in_days = default_expiry_days;
};

// The signing time: SOURCE_DATE_EPOCH when set (a reproducible or back-dated signing), else now.
[[nodiscard]] support::Result<std::chrono::sys_seconds> signing_time();

// The serial (given, else the signing time in seconds) and the expiry; a serial not above the
// previous feed's, when one is named, is refused.
[[nodiscard]] support::Result<parser::Freshness> choose_freshness(const FreshnessChoice& choice,
                                                                  std::chrono::sys_seconds now);

// `document` with its top-level serial and expires lines (if any) replaced by `freshness`, first.
[[nodiscard]] std::string with_freshness(std::string_view document, const parser::Freshness& freshness);

// A whole number of days after an option, for its usage error.
[[nodiscard]] support::Result<int> parse_days(std::string_view option, std::string_view text);
[[nodiscard]] support::Result<std::uint64_t> parse_serial(std::string_view text);

// Warns on standard error when the signed `document` expires within expiry_warning_days, or has
// no expiry at all.
void warn_of_expiry(const std::filesystem::path& feed, std::string_view document);

// installer-feed refresh FEED --key KEY [--expires-in DAYS] [--serial N] [--app-id ID]: the exit
// status; usage mistakes print `usage` and give 2.
[[nodiscard]] int refresh_command(std::span<char* const> words, std::string_view default_app_id,
                                  std::string_view usage);

} // namespace publish
