// Free space of the file system a folder is on, for checking that a release fits before it is
// downloaded. Any thread; fails with the system's text when no folder on the way can be read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "support/error.hpp"

namespace util {

struct DiskSpace {
    // Tells file systems apart: two folders with the same device share their free space.
    std::uint64_t device = 0;
    // What an unprivileged user may still write.
    std::uint64_t available = 0;
};

// For a folder that does not exist yet, the nearest folder above it that does: it is made there.
[[nodiscard]] support::Result<DiskSpace> disk_space(const std::filesystem::path& folder);

} // namespace util
