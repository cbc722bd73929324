#include "main/component_install.hpp"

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

#include "main/log_target.hpp"
#include "support/log.hpp"
#include "util/atomic_write.hpp"
#include "util/extract.hpp"
#include "util/paths.hpp"
#include "util/staging_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr double installing_progress_scale = 90;
constexpr std::string_view node_modules_role = "node_modules";
// Hidden, and recognised by a later run when this one dies half-way.
constexpr std::string_view staging_prefix = ".componment-staging-";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

bool exists_at(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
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

// Moves each entry of the staging's "new" into the component folder. What stood there under the same
// names, and under the role even when the archive no longer holds it, goes aside first. A rename
// that fails undoes the ones before it, so the old component stays whole.
support::Result<void> swap_in(const Staging& staging, const fs::path& component_dir, const std::string& role)
{
    const auto names = util::names_in(staging.unpacked());
    if (!names) {
        return std::unexpected(names.error());
    }
    std::vector<std::string> replaced = *names;
    if (std::ranges::find(replaced, role) == replaced.end()) {
        replaced.push_back(role);
    }
    std::vector<Move> done;
    const auto undo = [&done] {
        for (auto move = done.rbegin(); move != done.rend(); ++move) {
            std::error_code error;
            fs::rename(move->to, move->from, error);
            if (error) {
                logger()->error("cannot move {} back to {}: {}", move->to.string(), move->from.string(),
                                error.message());
            }
        }
    };
    const auto move = [&done, &undo](const fs::path& from, const fs::path& to) -> support::Result<void> {
        std::error_code error;
        fs::rename(from, to, error);
        if (error) {
            undo();
            return support::fail("cannot move {} to {}: {}", from.string(), to.string(), error.message());
        }
        done.push_back({from, to});
        return {};
    };

    std::error_code error;
    fs::create_directory(staging.replaced(), error);
    if (error) {
        return support::fail("cannot create {}: {}", staging.replaced().string(), error.message());
    }
    for (const auto& name : replaced) {
        const fs::path target = component_dir / name;
        if (!exists_at(target)) {
            continue;
        }
        if (name == role) {
            logger()->debug("removing old component dir: {}", role);
        }
        if (auto moved = move(target, staging.replaced() / name); !moved) {
            return moved;
        }
    }
    for (const auto& name : *names) {
        if (auto moved = move(staging.unpacked() / name, component_dir / name); !moved) {
            return moved;
        }
    }
    return {};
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

// A run killed while it swapped leaves its staging folder behind, maybe holding the only copy of a
// component it had moved aside: that copy goes back when nothing took its place, the rest goes.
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
        const fs::path old = staging / "old";
        if (const auto moved_aside = util::names_in(old)) {
            for (const auto& entry : *moved_aside) {
                if (exists_at(component_dir / entry)) {
                    continue;
                }
                std::error_code error;
                fs::rename(old / entry, component_dir / entry, error);
                if (error) {
                    logger()->error("cannot restore {}: {}", (component_dir / entry).string(), error.message());
                } else {
                    logger()->info("restored {} left by an interrupted installation", (component_dir / entry).string());
                }
            }
        }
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
