/*
 * Carries one installation from the feed to the unpacked app. run_install reads the feed, makes
 * the folders, downloads each component in its own task, installs the side components and unpacks
 * the product archive last. Meanwhile a forwarding task turns byte counts from a channel into
 * events for the page; it ends when the last sender is gone, so who holds a sender decides when
 * the run can go on. The bundle is replaced in steps: the old one is cleared away, the new one
 * unpacked, then the old one discarded or restored.
 */
#include "main/pipeline.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "main/component_download.hpp"
#include "main/component_install.hpp"
#include "main/http_client.hpp"
#include "parser/feed.hpp"
#include "shell/side_executable.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "util/extract.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

// The role of the one entry whose archive holds the app bundle. It is kept out of the component
// installation and the manifest, and also names the last Installing event.
constexpr std::string_view installer_role = "installer";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get("online_installer");
}

// Looks at the path itself without following a link, so a dangling symbolic link still counts as
// something in the way.
bool exists_at(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// Gives "Some(2)" for exit code 2, and "None" for a process that ended without one, as after a
// signal.
std::string show_exit_code(const std::optional<int>& code)
{
    return code ? fmt::format("Some({})", *code) : "None";
}

// Waits for every download in entry order, but gives up at the first task that ended abnormally,
// whichever it is; the others run on and their records are dropped.
support::Result<std::vector<LocalComponent>> download_all(const parser::Config& config, const std::string& cache_dir,
                                                          const std::string& default_feed_url,
                                                          support::Sender<ProgressMessage> progress)
{
    const std::size_t count = config.componments.size();
    // Each task sends its index once, so with room for all of them no send has to wait for the
    // receiver. The max keeps the capacity at 1 or more for a feed without entries.
    auto [done, finished] = support::make_channel<std::size_t>(std::max<std::size_t>(count, 1));
    std::vector<support::Task<LocalComponent>> tasks;
    tasks.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Everything is captured by copy: after an early failure this function returns while other
        // tasks still run, so a reference to its locals would dangle.
        tasks.push_back(support::spawn([entry = config.componments[index], cache_dir, default_feed_url,
                                        progress, done, index]() mutable {
            // Tells the waiter this task is over, also when the download threw.
            struct Announce {
                support::Sender<std::size_t>& done;
                std::size_t index;
                ~Announce() { (void)done.send(index); }
            } announce{done, index};
            return download_componment(std::move(entry), cache_dir, default_feed_url, std::move(progress));
        }));
    }
    { auto dropped = std::move(done); }

    // Tasks are joined in the order they end, but each record goes to its entry's slot. If the
    // third of three ends first, index 2 arrives, tasks[2] is joined and records[2] is filled, so
    // the result still follows the feed's order.
    std::vector<std::optional<LocalComponent>> records(count);
    for (std::size_t ended = 0; ended < count; ++ended) {
        const auto index = finished.receive();
        if (!index) {
            break;
        }
        auto record = tasks[*index].join();
        if (!record) {
            logger()->error("Failed to download files: {}", record.error());
            return std::unexpected(record.error());
        }
        records[*index] = std::move(*record);
    }
    std::vector<LocalComponent> result;
    result.reserve(count);
    for (auto& record : records) {
        result.push_back(std::move(*record));
    }
    return result;
}

// A name beside the bundle that no run of ours gives to anything else, hidden from the user.
fs::path aside_path(const fs::path& bundle)
{
    // "Foo.app" becomes something like ".Foo.app.old-0000beef". Staying in the same folder lets a
    // plain rename do the move, there and back.
    std::random_device random;
    fs::path candidate;
    do {
        candidate = bundle.parent_path() /
                    fmt::format(".{}.old-{:08x}", bundle.filename().string(), static_cast<unsigned>(random()));
    } while (exists_at(candidate));
    return candidate;
}

// The old bundle while the new one is being unpacked: moved aside with the user's own rights, so a
// failed unpack can put it back, or already gone through the privileged removal.
struct OldBundle {
    // Empty both when there was no old bundle and when it was removed for good; either way there
    // is nothing to restore or discard.
    std::optional<fs::path> aside;
};

// On success nothing is left at `bundle`. A failed move of whatever kind leads to the privileged
// removal, after which a failed unpack has no old bundle to bring back.
support::Result<OldBundle> clear_bundle_path(const fs::path& bundle, const InstallTools& tools)
{
    if (!exists_at(bundle)) {
        return OldBundle{};
    }
    const fs::path aside = aside_path(bundle);
    std::error_code moved;
    // A caller can supply its own move; it reports through an error code just as the rename does.
    if (tools.move_aside) {
        moved = tools.move_aside(bundle, aside);
    } else {
        fs::rename(bundle, aside, moved);
    }
    if (!moved) {
        logger()->info("moved old bundle aside to {}", aside.string());
        return OldBundle{aside};
    }
    // Only an administrator may touch it: it goes for good, as the authorisation dialog allows.
    if (auto removed = util::remove_with_admin_rights(bundle); !removed) {
        return std::unexpected(removed.error());
    }
    return OldBundle{};
}

// Called once the new bundle is complete, so a failure here is logged and does not fail the
// installation.
void discard_old_bundle(const OldBundle& old)
{
    if (!old.aside) {
        return;
    }
    std::error_code error;
    fs::remove_all(*old.aside, error);
    if (!error) {
        return;
    }
    // Files inside may belong to another user even when the bundle could be moved.
    if (auto removed = util::remove_with_admin_rights(*old.aside); !removed) {
        logger()->error("failed to remove old bundle {}: {}", old.aside->string(), removed.error());
    }
}

// Undoes clear_bundle_path after a failed unpack. The partly unpacked bundle has to go first,
// because a folder cannot be renamed onto one that is not empty. If either step fails, the old
// bundle may remain under its aside name, which the log line gives.
void restore_old_bundle(const OldBundle& old, const fs::path& bundle)
{
    if (!old.aside) {
        return;
    }
    std::error_code error;
    fs::remove_all(bundle, error);
    if (!error) {
        fs::rename(*old.aside, bundle, error);
    }
    if (error) {
        logger()->error("failed to restore old bundle from {}: {}", old.aside->string(), error.message());
        return;
    }
    logger()->info("restored old bundle {}", bundle.string());
}

// Fails both when 7z cannot be run and when it ends with anything but 0. Exit code 2 gives "exec
// 7z error, error code Some(2)".
support::Result<void> run_seven_zip(const fs::path& seven_zip, const std::string& archive, const fs::path& apps_dir)
{
    const auto arguments = util::seven_zip_extract_arguments(archive, apps_dir.string() + "/");
    logger()->info("run installer: {}", arguments);
    const auto run = support::run_process(seven_zip.string(), arguments);
    if (!run) {
        logger()->info("{}", run.error());
        logger()->error("Failed to run installer");
        return support::fail("exec 7z error");
    }
    logger()->info("command exit status {}", show_exit_code(run->exit_code));
    // An absent exit code does not compare equal to 0, so a 7z that was stopped falls through to
    // the failure below.
    if (run->exit_code == 0) {
        return {};
    }
    // A 7z stopped by a signal has not finished unpacking either.
    logger()->info("7z output: {}", run->standard_output);
    logger()->error("Failed to run installer");
    return support::fail("exec 7z error, error code {}", show_exit_code(run->exit_code));
}

// A path given in `tools` wins and is returned unchecked; otherwise 7z is looked up as a side
// executable.
support::Result<fs::path> locate_seven_zip(const InstallTools& tools)
{
    if (tools.seven_zip) {
        return *tools.seven_zip;
    }
    auto found = shell::find_side_executable("7z");
    if (!found) {
        logger()->info("{}", found.error());
        logger()->error("Failed to run installer");
    }
    return found;
}

// Puts the product archive's bundle into the applications folder, keeping the old one until the
// new one is complete whenever the user's own rights allow it.
support::Result<void> replace_bundle(const std::string& archive, const std::string& name, const InstallTools& tools)
{
    const auto apps_dir = util::applications_dir();
    if (!apps_dir) {
        return std::unexpected(apps_dir.error());
    }
    // Found before the old bundle is touched: without 7z nothing could take its place.
    const auto seven_zip = locate_seven_zip(tools);
    if (!seven_zip) {
        return std::unexpected(seven_zip.error());
    }
    // The name comes from the page's texts, while 7z is given only the folder. The old bundle is
    // replaced properly only if the archive holds a bundle of this same name.
    const fs::path bundle = *apps_dir / (name + ".app");
    const auto old = clear_bundle_path(bundle, tools);
    if (!old) {
        return std::unexpected(old.error());
    }
    // From here the old bundle may be out of its place, so a failure has to restore it before
    // returning.
    if (auto unpacked = run_seven_zip(*seven_zip, archive, *apps_dir); !unpacked) {
        restore_old_bundle(*old, bundle);
        return unpacked;
    }
    discard_old_bundle(*old);
    return {};
}

// Takes a Result so that a failed path lookup passes straight through, and callers check once for
// both steps.
support::Result<fs::path> make_folder(const support::Result<fs::path>& path)
{
    if (!path) {
        return path;
    }
    return util::make_dir_exist(*path);
}

} // namespace

// Adds the sizes stated in the feed for all entries, the product archive included;
// forward_progress measures against this sum.
std::uint64_t calc_totol_download_size(const parser::Config& config)
{
    std::uint64_t total = 0;
    for (const auto& component : config.componments) {
        total += component.size;
    }
    return total;
}

// Runs until receive gives nothing, which happens once every sender is gone.
void forward_progress(EventSink& app, support::Receiver<ProgressMessage> progress, std::uint64_t total)
{
    std::map<std::string, std::uint64_t> received;
    while (auto message = progress.receive()) {
        // A message carries the bytes received so far, so it replaces the earlier count. With a
        // total of 200, 50 for one role and 30 for another give 40 percent; when the first then
        // reports 100, the sum is 130 and the result 65. The min below holds the figure at 100 if
        // more arrives than the feed stated.
        received[message->first] = message->second;
        std::uint64_t sum = 0;
        for (const auto& [role, bytes] : received) {
            sum += bytes;
        }
        // A total of 0 gives NaN, which the page receives as null.
        const double percent =
            static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100;
        update_install_state(app, InstallState::Downloading, std::nullopt, percent, total);
    }
}

// `app` is used by reference from the forwarding task too, so it has to outlive that task.
support::Result<void> run_install(EventSink& app, const AppInfo& info, const InstallTools& tools)
{
    update_install_state(app, InstallState::Parsing);
    const std::string default_feed_url = parser::default_feed_url(info.business, info.product, info.brand);

    const auto client = create_http_client(std::nullopt);
    if (!client) {
        return std::unexpected(client.error());
    }
    const auto config = parser::parse_yml(*client, info.feed_url, default_feed_url);
    if (!config) {
        logger()->error("Failed to parse yml: {}", config.error());
        return std::unexpected(config.error());
    }
    logger()->info("get config finish, version: {}", config->version);
    update_install_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);

    const auto data_dir = make_folder(util::get_appdata_dir(info.name));
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    const auto component_dir = make_folder(*data_dir / info.app_id);
    if (!component_dir) {
        return std::unexpected(component_dir.error());
    }
    const auto cache_dir = make_folder(*data_dir / "installer-cache");
    if (!cache_dir) {
        return std::unexpected(cache_dir.error());
    }

    const std::uint64_t total = calc_totol_download_size(*config);
    logger()->debug("total download size: {}", total);
    // Declared outside the block because it is joined after it, when the channel's ends held there
    // are gone.
    std::optional<support::Task<void>> forwarder;
    std::vector<LocalComponent> records;
    {
        auto [sender, receiver] = support::make_channel<ProgressMessage>(progress_channel_capacity);
        forwarder = support::spawn([&app, receiver = std::move(receiver), total]() mutable {
            forward_progress(app, std::move(receiver), total);
        });
        // The sender is moved, not copied: one kept here would hold the channel open for the
        // forwarder.
        auto downloaded = download_all(*config, cache_dir->string(), default_feed_url, std::move(sender));
        if (!downloaded) {
            return std::unexpected(downloaded.error());
        }
        records = std::move(*downloaded);
    }
    // Every sender is gone now; let the last Downloading events out before the Installing ones.
    (void)forwarder->join();
    logger()->info("Download finished");

    // A task can end normally and still give a record without a path. Stopping here also
    // guarantees that the archive path read further down is set.
    if (std::ranges::any_of(records, [](const LocalComponent& record) { return !record.path; })) {
        return support::fail("Download failed");
    }

    // Copied, not moved: the records are searched again for the product archive.
    std::vector<LocalComponent> components;
    for (const auto& record : records) {
        if (record.role != installer_role) {
            components.push_back(record);
        }
    }
    // Comes before the bundle is touched, so a component that fails to install leaves the old app
    // in place.
    if (auto installed = install_components(components, *component_dir, app); !installed) {
        return installed;
    }
    // The run goes on when the manifest is not written.
    if (write_components_json(*data_dir / components_manifest_name, *component_dir, components)) {
        logger()->info("write components.json");
    }

    update_install_state(app, InstallState::Installing, std::string(installer_role));
    const auto installer = std::ranges::find(records, installer_role, &LocalComponent::role);
    if (installer == records.end()) {
        return support::fail("the feed has no installer entry");
    }
    // Refers into `records`, which lives until the end of the function.
    const std::string& archive = *installer->path;
    if (auto replaced = replace_bundle(archive, info.name, tools); !replaced) {
        return replaced;
    }
    logger()->info("installer completed");
    // A leftover archive does not undo a finished installation, so the error is dropped. After a
    // failed unpack this line is not reached and the archive stays on disk.
    if (std::error_code error; fs::remove(archive, error)) {
        logger()->debug("Removed installer file");
    }
    return {};
}

} // namespace installer
