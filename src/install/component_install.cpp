/*
 * Takes downloaded components from archive to installed state and records where they ended up.
 * Every archive is first unpacked into its own Stage, and only when all have unpacked are the
 * stages swapped in, so a bad archive is found before any swap. A failed swap undoes the ones
 * before it. Replaced files and archives are removed last, once no undo can be needed. The
 * manifest looks at the disk to choose a location, so it is written after the swaps.
 */
#include "install/component_install.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "install/log_target.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "util/extract.hpp"
#include "util/paths.hpp"
#include "util/staging_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using util::exists_at;

// Turns the unpacked share of all bytes, 0 to 1, into the progress sent with each Installing
// event.
constexpr double installing_progress_scale = 90;
constexpr std::string_view node_modules_role = "node_modules";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

} // namespace

support::Result<Stage> stage_component(const LocalComponent& component, const fs::path& component_dir)
{
    // The role becomes one name inside the component folder; anything else could reach outside it.
    if (auto checked = util::check_plain_name("component role", component.role); !checked) {
        return std::unexpected(checked.error());
    }
    // A record without a path is a failed download, so it stops here before a stage is begun.
    if (!component.path) {
        return support::fail("component {} has no downloaded archive", component.role);
    }
    const std::string& archive = *component.path;
    logger()->info("Extracting file: {} to {:?}", archive, component_dir.string());
    // Unpacked aside first: an archive that fails half-way leaves the installed component whole.
    auto stage = begin_component_stage(component, component_dir);
    if (!stage) {
        logger()->info("Failed to extract file: {}", archive);
        return stage;
    }
    if (auto extracted = util::extract_with_progress(archive, stage->staged()); !extracted) {
        logger()->info("Failed to extract file: {}", archive);
        return std::unexpected(extracted.error());
    }
    logger()->debug("Extracted file");

    // The rename happens inside the stage, before the swap, so the component is swapped in with
    // its final file name. An archive without the temporary name is left as unpacked.
    if (component.role == node_modules_role) {
        const fs::path tmp = stage->staged() / "node_modules.asar_tmp";
        if (exists_at(tmp)) {
            logger()->debug("rename node_modules.asar_tmp to node_modules.asar");
            const fs::path asar = stage->staged() / "node_modules.asar";
            std::error_code error;
            fs::rename(tmp, asar, error);
            if (error) {
                return support::fail("cannot rename {} to {}: {}", tmp.string(), asar.string(), error.message());
            }
        }
    }
    return stage;
}

support::Result<std::vector<Stage>> stage_components(const std::vector<LocalComponent>& components,
                                                     const fs::path& component_dir, EventSink& app)
{
    // Summed ahead of the loop because the first event already needs the full total.
    std::uint64_t total = 0;
    for (const auto& component : components) {
        total += component.size;
    }
    std::uint64_t unpacked = 0;
    std::vector<Stage> stages;
    for (const auto& component : components) {
        // 0 / 0 is NaN on purpose: the page shows an unknown progress as null.
        const double progress = static_cast<double>(unpacked) / static_cast<double>(total) * installing_progress_scale;
        // Sent before unpacking, so it counts finished components only: with sizes 100 and 300 the
        // two events carry 0 and 22.5.
        update_install_state(app, InstallState::Installing, component.role, progress, total);
        auto stage = stage_component(component, component_dir);
        if (!stage) {
            // No stage has been swapped in at this point.
            return std::unexpected(stage.error());
        }
        stages.push_back(std::move(*stage));
        unpacked += component.size;
    }
    return stages;
}

support::Result<void> swap_components(std::vector<Stage>& stages)
{
    for (auto stage = stages.begin(); stage != stages.end(); ++stage) {
        // If the third of three stages fails, the second is undone, then the first. The reverse
        // iterator made from the failed stage starts at the one before it, so the failed stage
        // gets no undo here, and a failure of the first undoes nothing.
        if (auto swapped = stage->swap_in(); !swapped) {
            // Last one first: a later component may have merged over an earlier one's files.
            for (auto done = std::make_reverse_iterator(stage); done != stages.rend(); ++done) {
                done->undo();
            }
            return swapped;
        }
    }
    return {};
}

support::Result<void> install_components(const std::vector<LocalComponent>& components, const fs::path& component_dir,
                                         EventSink& app)
{
    // Comes before staging, which relies on its caller for this.
    mend_component_leftovers(component_dir);
    auto stages = stage_components(components, component_dir, app);
    if (!stages) {
        return std::unexpected(stages.error());
    }
    if (auto swapped = swap_components(*stages); !swapped) {
        return swapped;
    }
    // Waits for every swap to succeed, since a later failure would still undo earlier stages.
    for (auto& stage : *stages) {
        stage.remove_replaced();
        stage.remove_archive();
    }
    return {};
}

support::Result<void> write_components_json(const fs::path& manifest, const fs::path& component_dir,
                                            const std::vector<LocalComponent>& components)
{
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    for (const auto& component : components) {
        fs::path location = component_dir / component.role;
        // This role may be installed as a folder or as a single file; the file's path is recorded
        // whenever the folder is absent.
        if (component.role == node_modules_role && !exists_at(location)) {
            location = component_dir / "node_modules.asar";
        }
        // A copy, so the caller's record keeps its archive path.
        LocalComponent installed = component;
        installed.path = location.string();
        // Keyed by role: a repeated role overwrites the earlier record.
        members[component.role] = to_json(installed);
    }
    std::string text;
    try {
        text = members.dump();
    } catch (const nlohmann::ordered_json::exception& error) {
        // JSON text must be UTF-8; a data folder whose path is not cannot be written down.
        return support::fail("cannot write {}: {}", manifest.string(), error.what());
    }

    // Written beside and renamed over: a crash or a full disk never leaves half a manifest.
    return support::write_file_atomically(manifest, text);
}

} // namespace installer
