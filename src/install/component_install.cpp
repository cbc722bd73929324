#include "install/component_install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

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
using util::is_real_directory;

constexpr double installing_progress_scale = 90;
constexpr std::string_view node_modules_role = "node_modules";
// Hidden, and recognised by a later run when this one dies half-way.
constexpr std::string_view staging_prefix = ".componment-staging-";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// A component's swap as a list of entries, relative to the component folder, each replaced whole:
// what stands there goes aside into the staging's "old", and what the archive has there moves in.
// Written into the staging folder before the first rename, so a run killed half-way can be undone
// exactly, new entries included.
struct PlannedMove {
    fs::path relative;
    bool has_new = false;
};

constexpr std::string_view plan_file = "plan";

void plan_merge(const fs::path& from, const fs::path& to, const fs::path& relative,
                const std::vector<std::string>& skipped, std::vector<PlannedMove>& plan)
{
    const auto names = util::names_in(from / relative);
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        if (relative.empty() && std::ranges::find(skipped, name) != skipped.end()) {
            continue;
        }
        const fs::path entry = relative / name;
        if (is_real_directory(from / entry) && is_real_directory(to / entry)) {
            plan_merge(from, to, entry, skipped, plan);
        } else {
            plan.push_back({entry, true});
        }
    }
}

// The role's own entries (the role's folder, and for node_modules its .asar) are replaced whole,
// even when the archive no longer holds them. Every other entry of the archive merges into the
// component folder file by file, last, so a folder that several components share keeps the others'
// files and the user's.
std::vector<PlannedMove> plan_swap(const fs::path& unpacked, const fs::path& component_dir, const std::string& role)
{
    std::vector<std::string> own{role};
    if (role == node_modules_role) {
        own.emplace_back("node_modules.asar");
    }
    std::vector<PlannedMove> plan;
    for (const auto& name : own) {
        const bool has_new = exists_at(unpacked / name);
        if (has_new || exists_at(component_dir / name)) {
            plan.push_back({name, has_new});
        }
    }
    plan_merge(unpacked, component_dir, {}, own, plan);
    return plan;
}

// One record per entry: 'n', or 'a' when it only goes aside, then the path's bytes, then a NUL.
std::string encode_plan(const std::vector<PlannedMove>& plan)
{
    std::string text;
    for (const auto& move : plan) {
        text += move.has_new ? 'n' : 'a';
        text += move.relative.string();
        text += '\0';
    }
    return text;
}

std::optional<std::vector<PlannedMove>> read_plan(const fs::path& staging)
{
    std::ifstream file(staging / plan_file, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<PlannedMove> plan;
    for (std::string record; std::getline(file, record, '\0');) {
        if (record.size() < 2 || (record[0] != 'n' && record[0] != 'a')) {
            logger()->error("cannot undo the swap of {}: its plan is damaged", staging.string());
            return std::nullopt;
        }
        plan.push_back({fs::path(record.substr(1)), record[0] == 'n'});
    }
    return plan;
}

std::error_code move_entry(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (!error) {
        fs::rename(from, to, error);
    }
    return error;
}

} // namespace

void mend_interrupted_installs(const fs::path& component_dir)
{
    const auto names = util::names_in(component_dir);
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        if (!name.starts_with(staging_prefix)) {
            continue;
        }
        // Its swap, if any, was undone by the journal or belongs to a completed installation; what
        // it set aside is the replaced release's, and a half-removed folder must not bring it back.
        const fs::path staging = component_dir / name;
        std::error_code error;
        fs::remove_all(staging, error);
        if (error) {
            logger()->error("cannot remove {}: {}", staging.string(), error.message());
        }
    }
}

support::Result<ComponentStage> ComponentStage::create(const LocalComponent& component, const fs::path& component_dir)
{
    // The role becomes one name inside the component folder; anything else could reach outside it.
    if (auto checked = util::check_plain_name("component role", component.role); !checked) {
        return std::unexpected(checked.error());
    }
    if (!component.path) {
        return support::fail("component {} has no downloaded archive", component.role);
    }
    const std::string& archive = *component.path;
    logger()->info("Extracting file: {} to {:?}", archive, component_dir.string());
    // Unpacked aside first: an archive that fails half-way leaves the installed component whole.
    auto folder = util::StagingFolder::create(component_dir, std::string(staging_prefix));
    if (!folder) {
        logger()->info("Failed to extract file: {}", archive);
        return std::unexpected(folder.error());
    }
    ComponentStage stage(std::move(*folder), component, component_dir);
    if (auto extracted = util::extract_with_progress(archive, stage.unpacked()); !extracted) {
        logger()->info("Failed to extract file: {}", archive);
        return std::unexpected(extracted.error());
    }
    logger()->debug("Extracted file");

    if (component.role == node_modules_role) {
        const fs::path tmp = stage.unpacked() / "node_modules.asar_tmp";
        if (exists_at(tmp)) {
            logger()->debug("rename node_modules.asar_tmp to node_modules.asar");
            const fs::path asar = stage.unpacked() / "node_modules.asar";
            std::error_code error;
            fs::rename(tmp, asar, error);
            if (error) {
                return support::fail("cannot rename {} to {}: {}", tmp.string(), asar.string(), error.message());
            }
        }
    }
    return stage;
}

ComponentStage::ComponentStage(util::StagingFolder folder, LocalComponent component, fs::path component_dir)
    : folder_(std::move(folder)), component_(std::move(component)), component_dir_(std::move(component_dir))
{
}

fs::path ComponentStage::unpacked() const
{
    return folder_.path() / "new";
}

support::Result<void> ComponentStage::swap_in()
{
    const auto plan = plan_swap(unpacked(), component_dir_, component_.role);
    if (auto written = support::write_file_atomically(folder_.path() / plan_file, encode_plan(plan)); !written) {
        return written;
    }
    if (exists_at(component_dir_ / component_.role)) {
        logger()->debug("removing old component dir: {}", component_.role);
    }
    const fs::path aside = folder_.path() / "old";
    for (const auto& move : plan) {
        const fs::path target = component_dir_ / move.relative;
        std::error_code error;
        if (exists_at(target)) {
            error = move_entry(target, aside / move.relative);
        }
        if (!error && move.has_new) {
            error = move_entry(unpacked() / move.relative, target);
        }
        if (error) {
            undo();
            return support::fail("cannot put {} in place: {}", target.string(), error.message());
        }
    }
    return {};
}

void ComponentStage::undo()
{
    undo_component_swap(folder_.path(), component_dir_);
}

void ComponentStage::remove_archive() const
{
    // Kept until the installation is complete, so a failed run leaves its archive in the cache.
    if (std::error_code error; component_.path && fs::remove(*component_.path, error)) {
        logger()->debug("Removed zip file");
    }
}

void undo_component_swap(const fs::path& staging, const fs::path& component_dir)
{
    const auto plan = read_plan(staging);
    if (!plan) {
        return;
    }
    for (auto move = plan->rbegin(); move != plan->rend(); ++move) {
        const fs::path target = component_dir / move->relative;
        const fs::path unpacked = staging / "new" / move->relative;
        const fs::path aside = staging / "old" / move->relative;
        // What moved in goes back where it came from, then what it had replaced returns.
        if (move->has_new && !exists_at(unpacked) && exists_at(target)) {
            if (const auto error = move_entry(target, unpacked)) {
                logger()->error("cannot move {} back: {}", target.string(), error.message());
                continue;
            }
        }
        if (exists_at(aside) && !exists_at(target)) {
            if (const auto error = move_entry(aside, target)) {
                logger()->error("cannot restore {}: {}", target.string(), error.message());
            }
        }
    }
    std::error_code ignored;
    fs::remove(staging / plan_file, ignored);
}

support::Result<std::vector<ComponentStage>> stage_components(const std::vector<LocalComponent>& components,
                                                              const fs::path& component_dir, EventSink& app)
{
    std::uint64_t total = 0;
    for (const auto& component : components) {
        total += component.size;
    }
    std::uint64_t unpacked = 0;
    std::vector<ComponentStage> stages;
    for (const auto& component : components) {
        // 0 / 0 is NaN on purpose: the page shows an unknown progress as null.
        const double progress = static_cast<double>(unpacked) / static_cast<double>(total) * installing_progress_scale;
        update_install_state(app, InstallState::Installing, component.role, progress, total);
        auto stage = ComponentStage::create(component, component_dir);
        if (!stage) {
            return std::unexpected(stage.error());
        }
        stages.push_back(std::move(*stage));
        unpacked += component.size;
    }
    return stages;
}

support::Result<void> swap_components(std::vector<ComponentStage>& stages)
{
    for (auto stage = stages.begin(); stage != stages.end(); ++stage) {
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
    mend_interrupted_installs(component_dir);
    auto stages = stage_components(components, component_dir, app);
    if (!stages) {
        return std::unexpected(stages.error());
    }
    if (auto swapped = swap_components(*stages); !swapped) {
        return swapped;
    }
    for (const auto& stage : *stages) {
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
        if (component.role == node_modules_role && !exists_at(location)) {
            location = component_dir / "node_modules.asar";
        }
        LocalComponent installed = component;
        installed.path = location.string();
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
