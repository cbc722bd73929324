// gzip in memory for the bug report: one member holding a whole file, deflate level 6, and a
// header without name, comment or time. Any thread; fails only with the file's I/O error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/error.hpp"

namespace report {

// Reads the whole file, then compresses it. The log it is meant for is cut at 40000 bytes at
// start-up, so holding both copies in memory is cheap.
[[nodiscard]] support::Result<std::vector<std::uint8_t>> compress_file_to_bytes(const std::filesystem::path& path);

} // namespace report
