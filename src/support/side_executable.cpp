/*
 * Resolves a bare program name to an executable file in the installer's own folder and runs it
 * from there; a failed lookup is returned before any process is started.
 */
#include "support/side_executable.hpp"

#include <unistd.h>

namespace support {

Result<std::filesystem::path> find_side_executable(std::string_view name)
{
    // A name with a separator could reach any program on the machine, not one we ship.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return fail("\"{}\" is not the name of a program shipped with the installer", name);
    }
    auto folder = executable_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto path = *folder / std::string(name);
    // X_OK fails for a missing file and for one this user may not execute, so both end in the same
    // error.
    if (::access(path.c_str(), X_OK) != 0) {
        return fail("{} is missing beside the installer ({})", name, path.string());
    }
    return path;
}

Result<ProcessOutput> run_side_executable(std::string_view name, const std::vector<std::string>& arguments)
{
    auto path = find_side_executable(name);
    if (!path) {
        return std::unexpected(path.error());
    }
    return run_process(path->string(), arguments);
}

} // namespace support
