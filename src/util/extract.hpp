// Unpacking 7z and ZIP archives with the 7z program that sits beside the running executable.
// Any thread; blocks until 7z ends. Fails with a message when the file cannot be read, is neither
// kind of archive, or when 7z is missing, cannot start, or does not end with exit code 0.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace util {

// Looks at the first four bytes and hands 7z and ZIP archives to extract_7z_with_progress;
// anything else is "Unknown file format." and nothing is written.
[[nodiscard]] support::Result<void> extract_with_progress(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination);

// Runs `7z x -y <archive> -o<destination>`, overwriting what is there. Nothing reports progress
// while it runs, despite the name.
[[nodiscard]] support::Result<void> extract_7z_with_progress(const std::filesystem::path& archive,
                                                             const std::filesystem::path& destination);

// The same with the 7z program given, for one kept elsewhere than beside the executable.
[[nodiscard]] support::Result<void> extract_with_7z_at(const std::filesystem::path& seven_zip,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination);

// The 7z arguments that unpack `archive` into `destination`, overwriting what is there. Every run
// of 7z that unpacks something builds its arguments here, so all of them read names the same way.
[[nodiscard]] std::vector<std::string> seven_zip_extract_arguments(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& destination);

} // namespace util
