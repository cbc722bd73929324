// The managed policy as Linux administrators place it: "<folder>/<domain>/policy.json", trusted only
// while nobody but its trusted owners could have written it. Any thread; fails with a message that
// names the file and what is wrong, never what the file holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/error.hpp"
#include "util/platform.hpp"

namespace installer {

// Nothing when there is no such file. Refused unless the file is a regular file and it and every
// folder above it are owned by one of `owners` and writable by no group or other user (a folder
// with the sticky bit, such as /tmp, may be). No symbolic link is followed on the way.
[[nodiscard]] support::Result<std::optional<util::ManagedSettings>> read_policy_file(
    const std::filesystem::path& folder, const std::string& domain, const std::vector<uid_t>& owners);

} // namespace installer
