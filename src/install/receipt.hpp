// The receipt a management tool or a compliance check reads after a run: receipt.json in the data
// folder, what is installed and how the last run that read a feed ended. Any thread; writing it
// replaces the old one whole or not at all, and a failure to write is the caller's to log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace installer {

inline constexpr std::string_view receipt_name = "receipt.json";

struct Receipt {
    // The installed bundle's version after the run; absent: none, or unreadable.
    std::optional<std::string> version;
    // The release the feed offered.
    std::string feed_version;
    // The trust state's feed serial and root version, when the feed carries them.
    std::optional<std::uint64_t> feed_serial;
    std::optional<std::uint64_t> root_version;
    // bundle_tree_hash of the installed bundle.
    std::optional<std::string> bundle_tree_sha256;
    // When the run ended, UTC, as "2026-12-18T12:00:00Z".
    std::string time;
    // The result line's result and exit status.
    std::string result;
    int exit_status = 0;
    // Where the managed policy came from; empty when none is set.
    std::string policy_source;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Receipt& receipt);

// One SHA-256 over the bundle's tree: each entry's path below the bundle, its kind and permission
// bits, and its content's SHA-256 (a file) or its target (a link), in byte order of the paths. Two
// bundles with the same hash hold the same files, links and modes. Absent when the bundle is
// missing or cannot be read whole.
[[nodiscard]] std::optional<std::string> bundle_tree_hash(const std::filesystem::path& bundle);

// Writes receipt.json into `folder` (made if missing), readable by everyone.
[[nodiscard]] support::Result<void> write_receipt(const std::filesystem::path& folder, const Receipt& receipt);

// The folder a run as root also leaves its receipt in, owned by root: the system's own copy, which
// no user can alter.
[[nodiscard]] std::filesystem::path system_receipt_dir(std::string_view app_name);

// "2026-12-18T12:00:00Z" of now.
[[nodiscard]] std::string utc_now();

} // namespace installer
