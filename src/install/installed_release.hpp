// The installed release's signed description, kept in the data folder after every installation:
// the feed's bytes as signed and the tree manifest of the bundle that was installed. Checking an
// installed app, and mending it, start from it. Blocking file work; any thread. A description that
// is missing, unreadable or no longer passes the run's feed trust is an Error of the feed or
// signature kind.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "parser/config.hpp"
#include "parser/feed.hpp"
#include "parser/tree_manifest.hpp"
#include "support/error.hpp"

namespace installer {

// In the data folder, beside the receipt.
inline constexpr std::string_view installed_release_name = "installed-release.json";

// What an installation hands over to be kept, as it came: the raw bytes are what the signature and
// the feed's tree digest cover.
struct ReleaseDescription {
    std::string version;
    std::string feed_url;                     // the URL the feed was read from, which its relative URLs resolve against
    std::string alternate_url;                // the default feed, read when the first gave no response
    std::string feed;                         // the body as served; empty when the run trusted unsigned feeds
    parser::TreeRef tree;                     // the installer entry's tree, as the feed names it
    std::optional<std::string> tree_manifest; // absent: the archive was installed, no manifest fetched
};

// Writes the description atomically into `data_dir`, replacing the one of the release before.
[[nodiscard]] support::Result<void> keep_release_description(const std::filesystem::path& data_dir,
                                                             const ReleaseDescription& description);

// Removes the description, when the installed bundle is no longer the one it describes.
void forget_release_description(const std::filesystem::path& data_dir);

// The description as kept, its feed checked again through `trust` and its tree manifest against
// the feed's digest.
struct InstalledRelease {
    ReleaseDescription kept;
    parser::Component installer; // the feed's installer entry, URLs absolute
    std::optional<parser::TreeManifest> manifest;
};

[[nodiscard]] support::Result<InstalledRelease> load_installed_release(const std::filesystem::path& data_dir,
                                                                       const parser::FeedTrust& trust);

// `trust`, also writing into `body` the feed body it lets through, as the feed is then read: what
// keep_release_description keeps. An unsigned trust passes nothing to record and is returned as is.
[[nodiscard]] parser::FeedTrust recording_trust(parser::FeedTrust trust, std::shared_ptr<std::string> body);

// Whether `text` is the manifest the feed's tree names: its Base64 SHA-512 is the feed's.
[[nodiscard]] bool matches_tree_digest(std::string_view text, const parser::TreeRef& tree);

} // namespace installer
