// Programs shipped beside the installer's executable (such as 7z), found and run by their short
// name. Any thread; running blocks the caller. A program that is missing or cannot be started is
// an Error; its exit status and output are data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace support {

// The path of `name` in the executable's folder; `name` must be a bare file name.
[[nodiscard]] Result<std::filesystem::path> find_side_executable(std::string_view name);

[[nodiscard]] Result<ProcessOutput> run_side_executable(std::string_view name,
                                                        const std::vector<std::string>& arguments);

} // namespace support
