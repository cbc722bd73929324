/*
 * Climbs from the wanted folder to the nearest path that stat accepts, then asks statvfs about
 * that path, so the device number and the free bytes describe the same place.
 */
#include "util/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace util {

support::Result<DiskSpace> disk_space(const std::filesystem::path& folder)
{
    std::filesystem::path existing = folder;
    struct stat status{};
    while (::stat(existing.c_str(), &status) != 0) {
        // Only a missing entry moves the search up, as from /a/b to /a to /. Another error, such
        // as denied access, ends it, and so does a path with nothing left to strip.
        if (errno != ENOENT || !existing.has_relative_path()) {
            return support::fail("cannot read the free space of {}: {}", folder.string(),
                                 std::generic_category().message(errno));
        }
        existing = existing.parent_path();
    }
    struct statvfs space{};
    if (::statvfs(existing.c_str(), &space) != 0) {
        return support::fail("cannot read the free space of {}: {}", existing.string(),
                             std::generic_category().message(errno));
    }
    // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000.
    return DiskSpace{static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize)};
}

} // namespace util
