/*
 * Replaces a file so that whoever opens the target finds the old content or the whole new content,
 * not a part. Both ways of writing open a temporary, one under a random name beside the target,
 * the other at a path the caller gives, and pass it to replace_with, which writes, syncs, closes
 * and renames in that order. System failures stay errno values until write_error turns them into
 * an Error.
 */
#include "support/file_write.hpp"

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/file_descriptor.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// A fresh name beside the target, so the rename stays on one file system.
Result<std::pair<FileDescriptor, fs::path>> create_beside(const fs::path& target, mode_t mode)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For example, "settings.json" gives a name like ".settings.json.0012ab34.tmp" in the same
        // folder.
        const fs::path candidate = target.parent_path() / fmt::format(".{}.{:08x}.tmp", target.filename().string(),
                                                                      static_cast<unsigned>(random()));
        // O_EXCL makes open fail on a name already taken instead of opening that file; only that
        // failure, EEXIST, leads to another random name.
        FileDescriptor file(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file.valid()) {
            return std::pair{std::move(file), candidate};
        }
        if (errno != EEXIST) {
            return std::unexpected(write_error(target, errno));
        }
    }
    return std::unexpected(write_error(target, EEXIST));
}

} // namespace

Error write_error(const fs::path& target, int error)
{
    const std::error_code code(error, std::system_category());
    if (is_disk_full(code)) {
        return disk_full_error(target.string());
    }
    return Error(fmt::format("cannot write {}: {}", target.string(), code.message()));
}

// Returns 0 or an errno value. A write may take only part of the content: if 4 of 10 bytes go out,
// the loop continues with the remaining 6.
int write_all(int descriptor, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // No progress and no errno to report; without this exit the loop could spin forever.
        if (written == 0) {
            return EIO;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Makes the rename itself durable, as far as possible: by then the target is already replaced, so
// a failure here is not reported. A bare file name has an empty parent path, which stands for the
// current folder.
void sync_folder(const fs::path& folder)
{
    const fs::path path = folder.empty() ? fs::path(".") : folder;
    const FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
        (void)::fsync(directory.get());
    }
}

namespace {

// Fills the open temporary, flushes it, and renames it over the target; the temporary goes on failure.
Result<void> replace_with(FileDescriptor file, const fs::path& temporary, const fs::path& target,
                          std::string_view content)
{
    int error = write_all(file.get(), content);
    // Synced before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    // close reports what a network file system kept back until now.
    if (::close(file.release()) != 0 && error == 0) {
        // Taken only when nothing failed earlier, so the first cause is the one reported.
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(write_error(target, error));
    }
    sync_folder(target.parent_path());
    return {};
}

} // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view content, mode_t mode)
{
    auto created = create_beside(target, mode);
    if (!created) {
        return std::unexpected(created.error());
    }
    return replace_with(std::move(created->first), created->second, target, content);
}

// The temporary must be on the target's file system, since rename cannot cross to another. A file
// already at that path is emptied and reused, and it is removed if a later step fails.
Result<void> write_file_through(const fs::path& temporary, const fs::path& target, std::string_view content)
{
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return std::unexpected(write_error(temporary, errno));
    }
    return replace_with(std::move(file), temporary, target, content);
}

} // namespace support
