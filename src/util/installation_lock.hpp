// One installation per user at a time, also between copies the shell could not hand over to each
// other: a lock on a file in the product data folder, held for the run and dropped by the system
// when the process ends however it ends. Any thread. Fails at once, never waits.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "support/file_descriptor.hpp"

namespace util {

// The lock file's name inside the product data folder.
inline constexpr std::string_view installation_lock_name = "installer.lock";

// The message when another process holds the lock.
inline constexpr std::string_view another_installation_message = "Another installation is already running";

class InstallationLock {
public:
    // Takes the lock in `data_dir`, which must exist. Fails with another_installation_message
    // while another holder has it, or with the file system's text.
    [[nodiscard]] static support::Result<InstallationLock> acquire(const std::filesystem::path& data_dir);

    InstallationLock(InstallationLock&&) noexcept = default;
    InstallationLock& operator=(InstallationLock&&) noexcept = default;

private:
    explicit InstallationLock(support::FileDescriptor file) : file_(std::move(file)) {}
    // Closing it releases the lock; the file itself stays, as removing it would race a new holder.
    support::FileDescriptor file_;
};

} // namespace util
