/*
 * Checks the installed app against its kept description and, when paths differ, rebuilds the
 * bundle and checks again. run_repair first mends what an interrupted replacement left, so that
 * the check sees the result of that, and stops when nothing differs. Otherwise it tries
 * mend_from_installed_release and falls back to run_install if that fails. The second check
 * decides the result, not the success of either path.
 */
#include "install/repair.hpp"

#include <filesystem>

#include "install/cache_names.hpp"
#include "install/component_install.hpp"
#include "install/log_target.hpp"
#include "install/pipeline.hpp"
#include "install/stage.hpp"
#include "install/transaction.hpp"
#include "install/tree_install.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "util/paths.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

// The installed release rebuilt from the bundle as it is and the objects of what it lacks, then
// swapped in alone: the components and their manifest are not part of it.
support::Result<void> mend_from_installed_release(EventSink& app, const Run& run, const InstalledRelease& release,
                                                  const fs::path& bundle)
{
    const auto cache_dir = run.cache_dir();
    if (!cache_dir || !run.apps_dir) {
        return std::unexpected(!cache_dir ? cache_dir.error() : run.apps_dir.error());
    }
    if (auto made = util::make_dir_exist(*cache_dir); !made) {
        return std::unexpected(made.error());
    }
    update_install_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);
    auto stage = begin_bundle_stage(*run.apps_dir, run.info.name, *cache_dir, run.tools);
    if (!stage) {
        return std::unexpected(stage.error());
    }
    auto update = TreeUpdate::prepare(release.installer, bundle, std::move(*stage), *cache_dir,
                                      run.trust->signed_release(), run.http);
    if (!update) {
        return std::unexpected(update.error());
    }
    const std::uint64_t total = update->download_size();
    auto [sender, receiver] = support::make_channel<ProgressMessage>(progress_channel_capacity);
    // Started before finish(), so progress is passed on while the update runs. It is joined before
    // the result is looked at, so on failure too the task no longer uses app once this function
    // returns.
    auto forwarder = support::spawn(
        [&app, receiver = std::move(receiver), total]() mutable { forward_progress(app, std::move(receiver), total); });
    auto staged = update->finish(std::move(sender));
    (void)forwarder.join();
    // Runs before the result is checked, so it also follows a failed update.
    remove_tree_leftovers(*cache_dir);
    if (!staged) {
        return std::unexpected(staged.error());
    }
    update_install_state(app, InstallState::Installing, std::string("installer"));
    if (auto swapped = staged->swap_in(); !swapped) {
        return support::or_kind(std::move(swapped), support::FailureKind::replace);
    }
    // Comes only after the swap has succeeded: until then the old bundle may have to be put back.
    staged->remove_replaced();
    logger()->info("the installed release {} was mended: {} bytes downloaded", release.kept.version, total);
    return {};
}

} // namespace

support::Result<Repair> run_repair(EventSink& app, const Run& run)
{
    update_install_state(app, InstallState::Parsing);
    const auto cache_dir = run.cache_dir();
    // Skipped when one of these folders is unknown. component_dir() is built from data_dir and
    // fails only with it, so this test covers its dereference below.
    if (run.apps_dir && run.data_dir && cache_dir) {
        mend_interrupted_replacement(
            ReplacedPlaces{*run.data_dir, *run.component_dir(), *run.data_dir / components_manifest_name,
                           *run.apps_dir / (run.info.name + ".app")},
            *cache_dir, run.tools);
    }
    auto before = verify_installed(run);
    if (!before) {
        return std::unexpected(before.error());
    }
    // The count is taken before the bundle is rebuilt, and the outcome stays whole unless a later
    // step sets it.
    Repair repair{.version = before->release.kept.version, .differed = before->tree.differences.size()};
    app.feed_read(repair.version);
    if (before->tree.whole()) {
        logger()->info("the installed release {} is whole; nothing to repair", repair.version);
        return repair;
    }
    const auto bundle = run.bundle();
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    repair.outcome = Repair::Outcome::repaired;
    // Whatever the error, it is only logged and leads to run_install; the caller sees an error
    // from there or from the second check.
    if (auto mended = mend_from_installed_release(app, run, before->release, *bundle); !mended) {
        // Gone from the server, or never published with a tree: the current release replaces it.
        logger()->info("the installed release {} cannot be fetched again: {}; the feed's release is installed",
                       repair.version, mended.error());
        if (auto installed = run_install(app, run); !installed) {
            return std::unexpected(installed.error());
        }
        repair.outcome = Repair::Outcome::updated;
    }
    // Whatever path it took, the app must now be what its description says.
    auto after = verify_installed(run);
    if (!after) {
        return std::unexpected(after.error());
    }
    // Read again, since run_install may have put another release in place.
    repair.version = after->release.kept.version;
    // With 3 paths differing before and 1 now, the repair fails and its message names 1.
    if (!after->tree.whole()) {
        return support::fail(support::FailureKind::replace, "the app still differs from the release {} in {} paths",
                             repair.version, after->tree.differences.size());
    }
    return repair;
}

} // namespace installer
