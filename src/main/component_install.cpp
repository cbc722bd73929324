#include "main/component_install.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/log.hpp"
#include "util/extract.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr double installing_progress_scale = 90;
constexpr std::string_view node_modules_role = "node_modules";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get("online_installer");
}

bool exists_at(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// The role becomes one name inside the component folder; anything else could reach outside it.
support::Result<void> check_role(const std::string& role)
{
    if (role.empty() || role == "." || role == ".." || role.find('/') != std::string::npos ||
        role.find('\0') != std::string::npos) {
        return support::fail("component role {:?} is not a plain file name", role);
    }
    return {};
}

support::Result<void> install_one(const LocalComponent& component, const fs::path& component_dir)
{
    if (auto checked = check_role(component.role); !checked) {
        return checked;
    }
    if (!component.path) {
        return support::fail("component {} has no downloaded archive", component.role);
    }
    const fs::path target = component_dir / component.role;
    if (exists_at(target)) {
        logger()->debug("removing old component dir: {}", component.role);
        std::error_code error;
        fs::remove_all(target, error);
        if (error) {
            return support::fail("cannot remove {}: {}", target.string(), error.message());
        }
    }

    const std::string& archive = *component.path;
    logger()->info("Extracting file: {} to {:?}", archive, component_dir.string());
    if (auto extracted = util::extract_with_progress(archive, component_dir); !extracted) {
        logger()->info("Failed to extract file: {}", archive);
        return extracted;
    }
    logger()->debug("Extracted file");
    if (std::error_code error; fs::remove(archive, error)) {
        logger()->debug("Removed zip file");
    }

    if (component.role == node_modules_role) {
        const fs::path tmp = component_dir / "node_modules.asar_tmp";
        if (exists_at(tmp)) {
            logger()->debug("rename node_modules.asar_tmp to node_modules.asar");
            const fs::path asar = component_dir / "node_modules.asar";
            std::error_code error;
            fs::rename(tmp, asar, error);
            if (error) {
                return support::fail("cannot rename {} to {}: {}", tmp.string(), asar.string(), error.message());
            }
        }
    }
    return {};
}

} // namespace

support::Result<void> install_components(const std::vector<LocalComponent>& components,
                                         const fs::path& component_dir, EventSink& app)
{
    std::uint64_t total = 0;
    for (const auto& component : components) {
        total += component.size;
    }
    std::uint64_t installed = 0;
    for (const auto& component : components) {
        // 0 / 0 is NaN on purpose: the page shows an unknown progress as null.
        const double progress =
            static_cast<double>(installed) / static_cast<double>(total) * installing_progress_scale;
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

    // A new file gets 0666 less the umask, as fopen creates it.
    errno = 0;
    std::ofstream file(manifest, std::ios::binary | std::ios::trunc);
    if (file) {
        file << text;
        file.close();
    }
    if (!file) {
        const int cause = errno != 0 ? errno : EIO;
        return support::fail("cannot write {}: {}", manifest.string(), std::system_category().message(cause));
    }
    return {};
}

} // namespace installer
