#include "main/app_commands.hpp"

#include "main/log_target.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "util/paths.hpp"

namespace installer {

void post_state_to_tracer(CommandHost& host, std::string_view url)
{
    const auto logger = support::log::get(log_target);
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
    const auto logger = support::log::get(log_target);
    logger->info("write_extra_app_info {}", info);
    // The name becomes a folder name; "../x" must not write anywhere else.
    if (auto checked = util::check_plain_name("name", name); !checked) {
        logger->error("could not write {}: {}", app_extra_info_file, checked.error());
        return;
    }
    const auto folder = util::get_appdata_dir(name);
    if (!folder) {
        logger->error("could not write {}: {}", app_extra_info_file, folder.error());
        return;
    }
    // Written beside and renamed over, so a failed write never leaves half a file for the product.
    // A failure is ignored: the page only waits for the answer before it quits.
    (void)support::write_file_atomically(*folder / app_extra_info_file, info);
}

} // namespace installer
