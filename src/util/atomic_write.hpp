// Replacing a file's whole content so that a reader, a crash or a full disk finds either the old
// content or the new one, never a part of it. Any thread; blocks on the disk. Fails with the file
// system's text, or with the disk-full message.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace util {

// Writes `content` into a new hidden file beside `target` (mode 0666 less the umask), flushes it to
// the disk and renames it over `target`. On failure `target` is as it was and nothing is left.
[[nodiscard]] support::Result<void> write_file_atomically(const std::filesystem::path& target,
                                                          std::string_view content);

} // namespace util
