/*
 * Gathers the folders and the feed trust for one product into a Run, and derives the cache,
 * component and bundle paths from them at each call.
 */
#include "install/run.hpp"

#include "install/component_install.hpp"
#include "install/feed_trust.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/signature.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view cache_folder = "installer-cache";

support::Result<fs::path> inside(const support::Result<fs::path>& folder, std::string_view name)
{
    // The folder's own error is passed on, so the caller learns why it is unknown.
    if (!folder) {
        return folder;
    }
    return *folder / name;
}

} // namespace

Run Run::of(AppInfo info, InstallTools tools)
{
    Run run;
    run.trust = checked_feed_trust(util::built_in_signing_key(), info.app_id);
    run.apps_dir = util::applications_dir();
    run.data_dir = util::get_appdata_dir(info.name);
    // info is moved from last, after its app_id and name have been read.
    run.info = std::move(info);
    run.tools = std::move(tools);
    return run;
}

support::Result<fs::path> Run::cache_dir() const
{
    return inside(data_dir, cache_folder);
}

support::Result<fs::path> Run::component_dir() const
{
    return inside(data_dir, info.app_id);
}

support::Result<fs::path> Run::bundle() const
{
    return inside(apps_dir, info.name + ".app");
}

} // namespace installer
