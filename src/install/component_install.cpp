#include "install/component_install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "install/log_target.hpp"
#include "support/log.hpp"
#include "util/atomic_write.hpp"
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

// One component's own folder beside the installed ones, so every later step is a rename: its
// archive unpacks into "new", and what the new content replaces goes into "old".
class Staging {
public:
    static support::Result<Staging> create(const fs::path& component_dir)
    {
        auto folder = util::StagingFolder::create(component_dir, std::string(staging_prefix));
        if (!folder) {
            return std::unexpected(folder.error());
        }
        return Staging(std::move(*folder));
    }

    [[nodiscard]] fs::path unpacked() const { return folder_.path() / "new"; }
    [[nodiscard]] fs::path replaced() const { return folder_.path() / "old"; }

private:
    explicit Staging(util::StagingFolder folder) : folder_(std::move(folder)) {}
    util::StagingFolder folder_;
};

struct Move {
    fs::path from;
    fs::path to;
};

// The renames of one component's swap, each undone in reverse when a later one fails, so the
// component folder is left as it was.
class Renames {
public:
    explicit Renames(fs::path aside) : aside_(std::move(aside)) {}

    support::Result<void> move(const fs::path& from, const fs::path& to)
    {
        std::error_code error;
        fs::rename(from, to, error);
        if (error) {
            undo();
            return support::fail("cannot move {} to {}: {}", from.string(), to.string(), error.message());
        }
        done_.push_back({from, to});
        return {};
    }

    // What stands at `target` goes aside, under `relative` in the staging's "old".
    support::Result<void> set_aside(const fs::path& target, const fs::path& relative)
    {
        std::error_code error;
        fs::create_directories((aside_ / relative).parent_path(), error);
        if (error) {
            undo();
            return support::fail("cannot create {}: {}", (aside_ / relative).parent_path().string(), error.message());
        }
        return move(target, aside_ / relative);
    }

    // Every file of `from` into the folder `to`, which exists: other components' files and the
    // user's stay; a file of the same name is replaced, and set aside first under `relative`, the
    // place of `to` in the component folder.
    support::Result<void> merge(const fs::path& from, const fs::path& to, const fs::path& relative)
    {
        const auto names = util::names_in(from);
        if (!names) {
            undo();
            return std::unexpected(names.error());
        }
        for (const auto& name : *names) {
            const fs::path source = from / name;
            const fs::path target = to / name;
            if (is_real_directory(source) && is_real_directory(target)) {
                if (auto merged = merge(source, target, relative / name); !merged) {
                    return merged;
                }
                continue;
            }
            if (exists_at(target)) {
                if (auto aside = set_aside(target, relative / name); !aside) {
                    return aside;
                }
            }
            if (auto moved = move(source, target); !moved) {
                return moved;
            }
        }
        return {};
    }

private:
    void undo()
    {
        for (auto move = done_.rbegin(); move != done_.rend(); ++move) {
            std::error_code error;
            fs::rename(move->to, move->from, error);
            if (error) {
                logger()->error("cannot move {} back to {}: {}", move->to.string(), move->from.string(),
                                error.message());
            }
        }
        done_.clear();
    }

    fs::path aside_;
    std::vector<Move> done_;
};

// The role's own entries (the role's folder, and for node_modules its .asar) are replaced whole:
// what stood there goes aside, even when the archive no longer holds it. Every other top-level
// entry of the archive is merged into the component folder file by file, last, so a folder that
// several components share keeps the others' files and the user's. A rename that fails undoes the
// ones before it, so the component folder stays as it was.
support::Result<void> swap_in(const Staging& staging, const fs::path& component_dir, const std::string& role)
{
    std::vector<std::string> own{role};
    if (role == node_modules_role) {
        own.emplace_back("node_modules.asar");
    }
    std::error_code error;
    fs::create_directory(staging.replaced(), error);
    if (error) {
        return support::fail("cannot create {}: {}", staging.replaced().string(), error.message());
    }
    Renames renames(staging.replaced());
    for (const auto& name : own) {
        const fs::path target = component_dir / name;
        if (exists_at(target)) {
            if (name == role) {
                logger()->debug("removing old component dir: {}", role);
            }
            if (auto aside = renames.set_aside(target, name); !aside) {
                return aside;
            }
        }
        if (exists_at(staging.unpacked() / name)) {
            if (auto moved = renames.move(staging.unpacked() / name, target); !moved) {
                return moved;
            }
        }
    }
    // What is left of the archive merges, last.
    return renames.merge(staging.unpacked(), component_dir, {});
}

support::Result<void> install_one(const LocalComponent& component, const fs::path& component_dir)
{
    // The role becomes one name inside the component folder; anything else could reach outside it.
    if (auto checked = util::check_plain_name("component role", component.role); !checked) {
        return checked;
    }
    if (!component.path) {
        return support::fail("component {} has no downloaded archive", component.role);
    }

    const std::string& archive = *component.path;
    logger()->info("Extracting file: {} to {:?}", archive, component_dir.string());
    // Unpacked aside first: an archive that fails half-way leaves the installed component whole.
    auto staging = Staging::create(component_dir);
    if (!staging) {
        logger()->info("Failed to extract file: {}", archive);
        return std::unexpected(staging.error());
    }
    if (auto extracted = util::extract_with_progress(archive, staging->unpacked()); !extracted) {
        logger()->info("Failed to extract file: {}", archive);
        return extracted;
    }
    logger()->debug("Extracted file");

    if (component.role == node_modules_role) {
        const fs::path tmp = staging->unpacked() / "node_modules.asar_tmp";
        if (exists_at(tmp)) {
            logger()->debug("rename node_modules.asar_tmp to node_modules.asar");
            const fs::path asar = staging->unpacked() / "node_modules.asar";
            std::error_code error;
            fs::rename(tmp, asar, error);
            if (error) {
                return support::fail("cannot rename {} to {}: {}", tmp.string(), asar.string(), error.message());
            }
        }
    }

    if (auto swapped = swap_in(*staging, component_dir, component.role); !swapped) {
        return swapped;
    }
    // Kept until the component is in place, so a failed run leaves its archive in the cache.
    if (std::error_code error; fs::remove(archive, error)) {
        logger()->debug("Removed zip file");
    }
    return {};
}

// Puts back, under `to`, what a killed run had set aside in `from` and nothing has replaced since:
// a whole entry when nothing stands in its place, else the entries inside a folder of both.
void restore_aside(const fs::path& from, const fs::path& to)
{
    const auto names = util::names_in(from);
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        const fs::path source = from / name;
        const fs::path target = to / name;
        if (exists_at(target)) {
            if (is_real_directory(source) && is_real_directory(target)) {
                restore_aside(source, target);
            }
            continue;
        }
        std::error_code error;
        fs::rename(source, target, error);
        if (error) {
            logger()->error("cannot restore {}: {}", target.string(), error.message());
        } else {
            logger()->info("restored {} left by an interrupted installation", target.string());
        }
    }
}

// A run killed while it swapped leaves its staging folder behind, maybe holding the only copy of
// what it had set aside: that goes back where nothing took its place, the rest goes.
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
        const fs::path staging = component_dir / name;
        restore_aside(staging / "old", component_dir);
        std::error_code error;
        fs::remove_all(staging, error);
        if (error) {
            logger()->error("cannot remove {}: {}", staging.string(), error.message());
        }
    }
}

} // namespace

support::Result<void> install_components(const std::vector<LocalComponent>& components, const fs::path& component_dir,
                                         EventSink& app)
{
    mend_interrupted_installs(component_dir);
    std::uint64_t total = 0;
    for (const auto& component : components) {
        total += component.size;
    }
    std::uint64_t installed = 0;
    for (const auto& component : components) {
        // 0 / 0 is NaN on purpose: the page shows an unknown progress as null.
        const double progress = static_cast<double>(installed) / static_cast<double>(total) * installing_progress_scale;
        update_install_state(app, InstallState::Installing, component.role, progress, total);
        if (auto done = install_one(component, component_dir); !done) {
            return done;
        }
        installed += component.size;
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
    return util::write_file_atomically(manifest, text);
}

} // namespace installer
