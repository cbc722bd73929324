/*
 * Opens a download's file and lets several threads write to it through one descriptor. The
 * factories end in open_with, which hands out a shared_ptr, so the descriptor closes when the last
 * owner lets go. The threads share one refusal: a full disk or a caller sets it, and write_at
 * checks it before it writes. The reason sits behind a mutex, while an atomic flag keeps the usual
 * write free of locking.
 */
#include "download/target_file.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace download {

support::Result<std::shared_ptr<TargetFile>> TargetFile::create(const std::filesystem::path& path)
{
    // A new file every time: whatever still holds an earlier attempt's file open writes into that
    // one alone. Only a regular file is replaced so; anything else (a link the user made, a device)
    // is opened as it is, never removed.
    struct stat status{};
    // lstat looks at a link itself, not at what it points to. A failed lstat, as for a missing
    // file, takes this branch too, and unlink then accepts ENOENT.
    if (::lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return support::fail("failed to remove {}: {}", path.string(), std::strerror(errno));
        }
        // O_EXCL makes the open fail if something else has appeared at the path since the unlink,
        // rather than write into it.
        return open_with(path, O_CREAT | O_EXCL, "create");
    }
    return open_with(path, O_CREAT | O_TRUNC, "create");
}

support::Result<std::shared_ptr<TargetFile>> TargetFile::open_existing(const std::filesystem::path& path)
{
    return open_with(path, 0, "open");
}

support::Result<std::shared_ptr<TargetFile>> TargetFile::open_with(const std::filesystem::path& path, int flags,
                                                                   const char* verb)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
    if (descriptor < 0) {
        // Saved at once, because the calls below may change errno before the message is built.
        const int error = errno;
        if (support::is_disk_full(std::error_code(error, std::generic_category()))) {
            return std::unexpected(support::disk_full_error(path.string()));
        }
        return support::fail("failed to {} {}: {}", verb, path.string(), std::strerror(error));
    }
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<TargetFile>(new TargetFile(descriptor, path.string()));
}

TargetFile::~TargetFile()
{
    ::close(descriptor_);
}

support::Error TargetFile::write_error(int error_number)
{
    if (support::is_disk_full(std::error_code(error_number, std::generic_category()))) {
        // An earlier reason stays in force, so the error returned may be that one and not the full
        // disk.
        refuse(support::disk_full_error(path_));
        return *refusal();
    }
    return support::Error(fmt::format("failed to write {}: {}", path_, std::strerror(error_number)));
}

support::Result<void> TargetFile::write_at(std::uint64_t offset, std::span<const char> bytes)
{
    if (refused_.load(std::memory_order_acquire)) {
        return std::unexpected(*refusal());
    }
    while (!bytes.empty()) {
        // Subtracting from the limit avoids the overflow that offset + size could cause. Were the
        // limit 100, 10 bytes would pass at offset 90 and fail at 91.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - bytes.size()) {
            return support::fail("failed to write {}: offset {} is too large", path_, offset);
        }
        const ssize_t written = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(write_error(errno));
        }
        // pwrite may write less than asked: if 60 of 100 bytes go out at offset 1000, the next
        // round writes the other 40 at 1060.
        offset += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

support::Result<void> TargetFile::sync()
{
    if (::fdatasync(descriptor_) != 0) {
        return std::unexpected(write_error(errno));
    }
    return {};
}

void TargetFile::refuse(support::Error reason)
{
    std::lock_guard lock(refusal_mutex_);
    if (!refusal_) {
        refusal_ = std::move(reason);
        refused_.store(true, std::memory_order_release);
    }
}

void TargetFile::start_over(support::Error reason)
{
    std::lock_guard lock(refusal_mutex_);
    if (!refusal_) {
        refusal_ = std::move(reason);
        // Set before refused_, so a thread that sees the refusal also sees that the download may
        // start over. After an earlier refusal neither flag changes.
        starting_over_.store(true, std::memory_order_release);
        refused_.store(true, std::memory_order_release);
    }
}

std::optional<support::Error> TargetFile::refusal() const
{
    std::lock_guard lock(refusal_mutex_);
    return refusal_;
}

} // namespace download
