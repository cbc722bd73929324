// One feed entry as downloaded and installed: what the component download gives back, what the
// pipeline checks and what the manifest lists. A value type; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace installer {

struct LocalComponent {
    std::string role;
    std::string version;
    std::uint64_t size = 0;          // as the feed says, not measured on disk
    std::string md5;                 // the digest the file was checked against; may be empty
    std::optional<std::string> path; // absent when the download failed
    // Why the download failed, when the whole run must end with that message instead of
    // "Download failed" (a full disk). Not part of the manifest.
    std::optional<support::Error> error;

    friend bool operator==(const LocalComponent&, const LocalComponent&) = default;
};

// {"role","version","size","md5","path"} in that order; an absent path is null. Dumped without
// an indent it is the manifest's compact form.
[[nodiscard]] nlohmann::ordered_json to_json(const LocalComponent& component);

} // namespace installer
