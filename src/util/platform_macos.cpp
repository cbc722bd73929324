#include "util/platform.hpp"

#include "support/process.hpp"
#include "util/paths.hpp"
#include "util/sudo.hpp"

namespace util {

std::optional<std::filesystem::path> user_data_dir()
{
    const auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / "Library" / "Application Support";
}

support::Result<std::filesystem::path> applications_dir()
{
    return std::filesystem::path("/Applications");
}

support::Result<std::string> remove_with_admin_rights(const std::filesystem::path& path)
{
    return execute_command_with_gui_sudo("rm", {"-rf", quote_for_gui_sudo(path.string())});
}

void open_installed_app(const std::filesystem::path& bundle)
{
    (void)support::run_process("open", {bundle.string()});
}

} // namespace util
