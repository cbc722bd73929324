// The per-user folders the installer writes to, and making sure a folder exists. Any thread.
// Fails with "Could not find app data directory" or with the file system's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace util {

// The user's home folder: HOME, or nothing when it is unset or empty.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The product data folder: the system's per-user data folder joined with the product's display
// name. Touches nothing on disk.
[[nodiscard]] support::Result<std::filesystem::path> get_appdata_dir(const std::string& name);

// Texts that become one name inside a folder (the product name, appId, a component's role) must be
// exactly that: not empty, not "." or "..", no "/" and no NUL. Fails naming `what` and the text.
[[nodiscard]] support::Result<void> check_plain_name(std::string_view what, std::string_view text);

// Gives `path` back once something exists there, creating the missing folders (mode 0777 less the
// umask) when nothing does. An existing entry of any kind is left as it is.
[[nodiscard]] support::Result<std::filesystem::path> make_dir_exist(const std::filesystem::path& path);

} // namespace util
