// The system programs the installer hands work to, by absolute path from fixed system locations,
// never through PATH: a folder early on PATH must not be able to stand in for the authorisation
// helper that asks for the user's password. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace util {

// "pkexec" (/usr/bin), "xdg-open" (/usr/bin), "open" (/usr/bin), "osascript" (/usr/bin) or "sh"
// (/bin); a test build's helper folder (brand::helper_directory) replaces those locations. Fails,
// naming the path, when the program is not there or not executable.
[[nodiscard]] support::Result<std::filesystem::path> system_helper(std::string_view name);

// The same lookup in `folder` for every name, or in the fixed locations when `folder` is empty.
[[nodiscard]] support::Result<std::filesystem::path> system_helper_in(std::string_view folder, std::string_view name);

} // namespace util
