#include "main/app_commands.hpp"

#include <fstream>
#include <system_error>

#include "main/log_setup.hpp"
#include "support/log.hpp"
#include "util/paths.hpp"

namespace installer {

namespace fs = std::filesystem;

void post_state_to_tracer(CommandHost& host, std::string_view url)
{
    const auto logger = support::log::get(target::shell);
    logger->info("postStateToTracker {}", url);
    if (auto posted = host.load_url(tracer_window, url); !posted) {
        logger->error("could not post the state to the tracking window: {}", posted.error());
    }
}

void write_extra_app_info(const std::string& name, std::string_view info)
{
    if (info.empty()) {
        return;
    }
    const auto logger = support::log::get(target::shell);
    logger->info("write_extra_app_info {}", info);
    const auto folder = util::get_appdata_dir(name);
    if (!folder) {
        logger->error("could not write {}: {}", app_extra_info_file, folder.error());
        return;
    }
    // Written beside and renamed over, so a failed write never leaves half a file for the product.
    const fs::path target = *folder / app_extra_info_file;
    const fs::path partial = *folder / (std::string(app_extra_info_file) + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(info.data(), static_cast<std::streamsize>(info.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return;
        }
    }
    std::error_code error;
    fs::rename(partial, target, error);
    if (error) {
        fs::remove(partial, error);
    }
}

} // namespace installer
