#include "util/installation_lock.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

namespace util {

support::Result<InstallationLock> InstallationLock::acquire(const std::filesystem::path& data_dir)
{
    const auto path = data_dir / installation_lock_name;
    support::FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return support::fail("cannot open {}: {}", path.string(), std::system_category().message(errno));
    }
    // flock belongs to this open file, not to the process: a second acquire in this process is
    // refused too, and no other close of the file drops it.
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            return std::unexpected(
                support::Error(std::string(another_installation_message), support::FailureKind::another_installation));
        }
        return support::fail("cannot lock {}: {}", path.string(), std::system_category().message(errno));
    }
    return InstallationLock(std::move(file));
}

} // namespace util
