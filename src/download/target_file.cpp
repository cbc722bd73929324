#include "download/target_file.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace download {

support::Result<std::shared_ptr<TargetFile>> TargetFile::create(const std::filesystem::path& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return support::fail("failed to create {}: {}", path.string(), std::strerror(errno));
    }
    return std::shared_ptr<TargetFile>(new TargetFile(descriptor, path.string()));
}

TargetFile::~TargetFile()
{
    ::close(descriptor_);
}

support::Result<void> TargetFile::write_at(std::uint64_t offset, std::span<const char> bytes)
{
    std::lock_guard lock(mutex_);
    while (!bytes.empty()) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size()) {
            return support::fail("failed to write {}: offset {} is too large", path_, offset);
        }
        const ssize_t written = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return support::fail("failed to write {}: {}", path_, std::strerror(errno));
        }
        offset += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace download
