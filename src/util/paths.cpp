/*
 * Works out per-user folders from the environment, checks texts meant to be a single path
 * component, and creates folders on request, which is the only step here that changes the disk.
 */
#include "util/paths.hpp"

#include <system_error>

#include "support/env.hpp"
#include "util/platform.hpp"

namespace util {

std::optional<std::filesystem::path> home_dir()
{
    const auto home = support::env::non_empty("HOME");
    if (!home) {
        return std::nullopt;
    }
    return std::filesystem::path(*home);
}

support::Result<std::filesystem::path> get_appdata_dir(const std::string& name)
{
    const auto data = user_data_dir();
    if (!data) {
        return support::fail("Could not find app data directory");
    }
    return *data / name;
}

support::Result<void> check_plain_name(std::string_view what, std::string_view text)
{
    // Each refused text could change which folder a joined path points to, or cut it short: "a/b"
    // adds a level, and a NUL ends the name for the system.
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos) {
        return support::fail("{} {:?} is not a plain file name", what, text);
    }
    return {};
}

support::Result<std::filesystem::path> make_dir_exist(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A failed status query decides nothing: control goes on to create_directories, whose error
    // text is the one reported.
    if (!error && std::filesystem::exists(status)) {
        return path;
    }
    std::filesystem::create_directories(path, error);
    if (error) {
        return support::fail(error.message());
    }
    return path;
}

} // namespace util
