// Writing files so that an interruption, a crash or a full disk never leaves a part of one: every
// write loop and every replace-by-rename of the installer and its tools goes through here. Any
// thread; blocks on the disk. Failures carry the file system's text, or the disk-full message.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace support {

// Writes all of `content` to the descriptor, again after an interruption by a signal. Returns 0, or
// the errno of the write that failed (EIO for a write that made no progress).
[[nodiscard]] int write_all(int descriptor, std::string_view content);

// "cannot write <path>: <reason>", or the disk-full error when the disk or a quota is full.
[[nodiscard]] Error write_error(const std::filesystem::path& path, int error_number);

// Flushes a folder's entries, so that a rename in it survives a power cut; a folder that cannot
// be synced changes nothing.
void sync_folder(const std::filesystem::path& folder);

// Writes `content` into a new hidden file beside `target` (`mode` less the umask), flushes it to
// the disk, renames it over `target` and flushes the folder. On failure `target` is as it was and
// nothing is left.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                 mode_t mode = 0666);

// The same through a temporary of a fixed name, replaced if it is there: for a record that a later
// run cleans up by that name.
[[nodiscard]] Result<void> write_file_through(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target, std::string_view content);

} // namespace support
