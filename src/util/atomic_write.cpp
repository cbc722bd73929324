/*
 * Replaces a file by filling a temporary sibling and renaming it over the target.
 * write_file_atomically runs the steps in a fixed order: create, write, fsync, close, rename, then
 * sync the folder. One errno value carries the first failure along; once it is set, the later
 * fsync and rename are skipped, while close still runs so the descriptor is not leaked. A failed
 * run removes the sibling before reporting.
 */
#include "util/atomic_write.hpp"

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/file_descriptor.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

support::Error write_error(const fs::path& target, int error)
{
    const std::error_code code(error, std::system_category());
    if (support::is_disk_full(code)) {
        return support::disk_full_error(target.string());
    }
    return support::Error(fmt::format("cannot write {}: {}", target.string(), code.message()));
}

// A fresh name beside the target, so the rename stays on one file system.
support::Result<std::pair<support::FileDescriptor, fs::path>> create_beside(const fs::path& target)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = target.parent_path() / fmt::format(".{}.{:08x}.tmp", target.filename().string(),
                                                                      static_cast<unsigned>(random()));
        // O_EXCL makes open fail with EEXIST when the name is taken, so an existing file is not
        // opened by mistake; that one error leads to another random name.
        support::FileDescriptor file(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.valid()) {
            return std::pair{std::move(file), candidate};
        }
        if (errno != EEXIST) {
            return std::unexpected(write_error(target, errno));
        }
    }
    return std::unexpected(write_error(target, EEXIST));
}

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
        // write may take less than it was given: of 10 bytes with 4 written, the next round offers
        // the remaining 6.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// So that the rename itself survives a power cut; a folder that cannot be synced changes nothing.
void sync_folder(const fs::path& folder)
{
    const support::FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
        (void)::fsync(directory.get());
    }
}

} // namespace

support::Result<void> write_file_atomically(const fs::path& target, std::string_view content)
{
    auto created = create_beside(target);
    if (!created) {
        return std::unexpected(created.error());
    }
    auto& [file, temporary] = *created;
    int error = write_all(file.get(), content);
    // The content has to be on the disk before the rename, or a crash could leave the target's
    // name on an incomplete file.
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    // close reports what a network file system kept back until now.
    if (::close(file.release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(write_error(target, error));
    }
    // A bare name such as "a.txt" has an empty parent path, which open would refuse.
    sync_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    return {};
}

} // namespace util
