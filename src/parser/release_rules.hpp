// The rules a feed must keep before anything it names is downloaded: roles that cannot shadow the
// product archive or each other, a bounded number of entries, and digests that authenticate every
// file. Pure; each failure names the entry and what was wrong with it.
#pragma once

#include <cstddef>

#include "parser/config.hpp"
#include "support/error.hpp"

namespace parser {

// Far more entries than any product ships; a small document of aliases cannot become thousands of
// downloads.
inline constexpr std::size_t max_feed_entries = 64;

// On the feed as read, before normalisation appends the archive: at most max_feed_entries in
// `files` and in `componments`; no component takes the role "installer", which is the archive's;
// no two roles are equal ignoring case; a role is made of A-Z a-z 0-9 . _ - and does not start
// with ".", since it names a folder and a cache file.
[[nodiscard]] support::Result<void> check_roles(const Config& config);

// On the normalised feed. A signed feed authenticates each file by its digest, so every entry
// needs a SHA-512 (an MD5 or no digest is refused) and a size above 0. Without a signature, an
// entry may go unverified only over https, never over plain http.
[[nodiscard]] support::Result<void> check_digests(const Config& config, bool signed_release);

// The same for one entry, as the entry with a digest corrected from another feed is checked.
[[nodiscard]] support::Result<void> check_digest(const Component& component, bool signed_release);

} // namespace parser
