// What this machine has seen of the product's signed feeds, so that no feed takes it back: the
// highest serial and that feed's bytes, in a file of the data folder that only its owner may read
// or write (a root run keeps its own, which only root owns). The freshness a signed feed must have
// against it (FeedTrust::fresh) is decided here. Any thread; a state that cannot be read is no
// state, and the log says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "install/run.hpp"
#include "parser/feed.hpp"
#include "parser/feed_freshness.hpp"
#include "support/error.hpp"

namespace installer {

// The feed with the highest serial seen: its whole body as served, signature line included.
struct RememberedFeed {
    std::uint64_t serial = 0;
    std::string body;

    friend bool operator==(const RememberedFeed&, const RememberedFeed&) = default;
};

// The state's file in `data_dir`: this user's, or a root run's own.
[[nodiscard]] std::filesystem::path trust_state_file(const std::filesystem::path& data_dir);

// None when there is no file. A file that cannot be read, is not a regular file, is owned by
// another user or may be written by others is none too, and the failure says why.
[[nodiscard]] support::Result<std::optional<RememberedFeed>> load_trust_state(const std::filesystem::path& file);

// Replaces the file whole, readable and writable by its owner only.
[[nodiscard]] support::Result<void> save_trust_state(const std::filesystem::path& file, const RememberedFeed& feed);

// What a feed that verified offers, and what it is judged by.
struct FeedOffer {
    std::string host;
    parser::Freshness freshness;
    // The server's Date header, when it sent a readable one: only to tell a wrong clock.
    std::optional<std::chrono::sys_seconds> server_date;
};

struct FreshnessRules {
    std::chrono::sys_seconds now;
    // The policy's maxFeedAgeDays: how many days past its expiry a feed is still taken.
    std::optional<int> max_feed_age_days;
};

enum class FeedChoice { offered, remembered };

// Which feed to read: the one offered; the remembered one for a lower serial (a stale cache edge)
// or an expired offer while it is still valid itself; or neither. A lower serial without a valid
// remembered feed is a rollback failure, an expired feed a feed failure naming the expiry and this
// machine's clock. Logs its choice.
[[nodiscard]] support::Result<FeedChoice> choose_feed(const FeedOffer& offer,
                                                      const std::optional<parser::Freshness>& remembered,
                                                      const FreshnessRules& rules);

// `trust` with freshness, for a signed release (an unsigned one is returned as it is): every
// verified feed is judged by choose_feed against the state in `state_file` (none: kept in memory
// only), which a newer feed then replaces.
[[nodiscard]] parser::FeedTrust fresh_feed_trust(parser::FeedTrust trust,
                                                 std::optional<std::filesystem::path> state_file,
                                                 std::optional<int> max_feed_age_days,
                                                 std::function<std::chrono::sys_seconds()> clock);

// The same for a run: its data folder's state, its policy, the system clock.
[[nodiscard]] parser::FeedTrust fresh_feed_trust(parser::FeedTrust trust, const Run& run);

} // namespace installer
