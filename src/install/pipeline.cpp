#include "install/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "install/cache_names.hpp"
#include "install/component_download.hpp"
#include "install/component_install.hpp"
#include "install/feed_trust.hpp"
#include "install/http_client.hpp"
#include "install/log_target.hpp"
#include "install/transaction.hpp"
#include "install/tree_install.hpp"
#include "parser/feed.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "util/bundle_version.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/signature.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view installer_role = "installer";
constexpr std::string_view cache_folder = "installer-cache";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// Unpacks the product archive as soon as its pieces have verified, while its digest is taken and
// the other files still arrive; the digest still decides before anything is swapped. Shared with
// the archive's download task, which may outlive the pipeline when another task ended abnormally;
// whoever lets go last waits for the unpacking and removes what it staged, unless it was taken.
class EarlyBundle final : public EarlyUse {
public:
    EarlyBundle(fs::path apps_dir, std::string name, fs::path cache_dir, InstallTools tools)
        : apps_dir_(std::move(apps_dir)),
          name_(std::move(name)),
          cache_dir_(std::move(cache_dir)),
          tools_(std::move(tools))
    {
    }
    EarlyBundle(const EarlyBundle&) = delete;
    EarlyBundle& operator=(const EarlyBundle&) = delete;
    ~EarlyBundle() override { discard(); }

    void authentic(const std::string& path) override
    {
        std::lock_guard lock(mutex_);
        stage_ = support::spawn(
            [this, archive = fs::path(path)] { return stage_bundle(archive, apps_dir_, name_, cache_dir_, tools_); });
    }

    void judged(bool matches) override
    {
        if (!matches) {
            logger()->info("the archive unpacked early does not match its digest; its staging is removed");
            discard();
        }
    }

    // The bundle staged early, once its unpacking is over; nothing when none was started.
    std::optional<support::Result<BundleStage>> take()
    {
        std::lock_guard lock(mutex_);
        if (!stage_) {
            return std::nullopt;
        }
        auto joined = stage_->join();
        stage_.reset();
        if (!joined) {
            return std::unexpected(joined.error());
        }
        return std::move(*joined);
    }

private:
    void discard()
    {
        std::lock_guard lock(mutex_);
        if (stage_) {
            (void)stage_->join();
            stage_.reset();
        }
    }

    const fs::path apps_dir_;
    const std::string name_;
    const fs::path cache_dir_;
    const InstallTools tools_;
    std::mutex mutex_;
    std::optional<support::Task<support::Result<BundleStage>>> stage_;
};

// Waits for every download in entry order, but gives up at the first task that ended abnormally,
// whichever it is; the others run on and their records are dropped. The installer entry's task
// tells `early` when its archive can be unpacked before its digest is in.
support::Result<std::vector<LocalComponent>> download_all(const parser::Config& config, const std::string& cache_dir,
                                                          const std::string& default_feed_url,
                                                          const parser::FeedTrust& trust,
                                                          support::Sender<ProgressMessage> progress,
                                                          const std::shared_ptr<EarlyBundle>& early)
{
    const std::size_t count = config.componments.size();
    const std::vector<std::string> names = cache_file_names(config.componments);
    auto [done, finished] = support::make_channel<std::size_t>(std::max<std::size_t>(count, 1));
    std::vector<support::Task<LocalComponent>> tasks;
    tasks.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        std::shared_ptr<EarlyBundle> early_use = config.componments[index].role == installer_role ? early : nullptr;
        tasks.push_back(support::spawn([entry = config.componments[index], cache_dir, default_feed_url, trust, progress,
                                        done, index, name = names[index], early_use]() mutable {
            // Tells the waiter this task is over, also when the download threw.
            struct Announce {
                support::Sender<std::size_t>& done;
                std::size_t index;
                ~Announce() { (void)done.send(index); }
            } announce{done, index};
            return download_componment(std::move(entry), cache_dir, default_feed_url, std::move(progress), trust, name,
                                       early_use.get());
        }));
    }
    {
        auto dropped = std::move(done);
    }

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

// On a full disk every file of this run goes, finished or not, with its resume record: the user
// needs the space back more than a head start on the next run.
void remove_run_downloads(const parser::Config& config, const fs::path& cache_dir)
{
    for (const auto& name : cache_file_names(config.componments)) {
        download::remove_resume_state(download::resume_state_path(cache_dir / name));
        std::error_code ignored;
        fs::remove(cache_dir / name, ignored);
    }
}

// A feed older than the installed app is never installed over it, signed or not: serving an old
// release again must not take a user back to its faults. The same version installs again, which is
// how a user repairs an app. A version that cannot be read or compared does not block.
bool installed_is_newer(const fs::path& bundle, const std::string& feed_version)
{
    const auto installed = util::read_bundle_version(bundle);
    if (!installed) {
        return false;
    }
    const auto order = util::compare_versions(*installed, feed_version);
    if (order && *order > 0) {
        logger()->info("installed version {} is newer than the feed's {}; nothing replaced", *installed, feed_version);
        return true;
    }
    return false;
}

ReplacedPlaces replaced_places(const fs::path& data_dir, const AppInfo& info, const fs::path& apps_dir)
{
    return {data_dir, data_dir / info.app_id, data_dir / components_manifest_name, apps_dir / (info.name + ".app")};
}

support::Result<fs::path> make_folder(const support::Result<fs::path>& path)
{
    if (!path) {
        return path;
    }
    return util::make_dir_exist(*path);
}

// The update that rebuilds the bundle from the installed one and the objects of what changed, when
// the feed names a tree and a bundle is installed; nothing when the archive is to be installed,
// and the log says why.
std::optional<TreeUpdate> prepare_tree_update(const parser::Component& installer, const fs::path& apps_dir,
                                              const std::string& name, const fs::path& cache_dir,
                                              const InstallTools& tools, bool signed_release)
{
    const fs::path installed = apps_dir / (name + ".app");
    std::error_code error;
    if (!installer.tree.given() || !fs::is_directory(fs::symlink_status(installed, error))) {
        return std::nullopt;
    }
    auto stage = begin_bundle_stage(apps_dir, name, cache_dir, tools);
    auto update = stage ? TreeUpdate::prepare(installer, installed, std::move(*stage), cache_dir, signed_release)
                        : std::unexpected(stage.error());
    if (!update) {
        logger()->info("no differential update: {}; the whole archive is downloaded", update.error());
        return std::nullopt;
    }
    return std::move(*update);
}

// Downloads the entries of `config` with a progress forwarder of their own, which has sent its last
// count to the page when this returns.
support::Result<std::vector<LocalComponent>> download_with_progress(
    EventSink& app, const parser::Config& config, std::uint64_t extra_total, const fs::path& cache_dir,
    const std::string& default_feed_url, const parser::FeedTrust& trust, const std::shared_ptr<EarlyBundle>& early,
    std::optional<TreeUpdate>* tree, std::optional<support::Result<BundleStage>>* staged)
{
    const std::uint64_t total = calc_totol_download_size(config) + extra_total;
    logger()->debug("total download size: {}", total);
    auto [sender, receiver] = support::make_channel<ProgressMessage>(progress_channel_capacity);
    auto forwarder = support::spawn(
        [&app, receiver = std::move(receiver), total]() mutable { forward_progress(app, std::move(receiver), total); });
    // The tree's objects arrive beside the components; its task ends before this returns.
    std::optional<support::Task<support::Result<BundleStage>>> tree_task;
    if (tree && *tree) {
        tree_task = support::spawn(
            [update = &**tree, progress = sender]() mutable { return update->finish(std::move(progress)); });
    }
    auto downloaded = download_all(config, cache_dir.string(), default_feed_url, trust, std::move(sender), early);
    if (tree_task) {
        auto joined = tree_task->join();
        *staged = joined ? std::move(*joined) : std::unexpected(joined.error());
    }
    // A task that ended abnormally may leave others running, and their counts with them.
    if (downloaded) {
        (void)forwarder.join();
    }
    return downloaded;
}

} // namespace

std::uint64_t calc_totol_download_size(const parser::Config& config)
{
    std::uint64_t total = 0;
    for (const auto& component : config.componments) {
        total += component.size;
    }
    return total;
}

void forward_progress(EventSink& app, support::Receiver<ProgressMessage> progress, std::uint64_t total,
                      std::chrono::milliseconds interval)
{
    using Clock = std::chrono::steady_clock;
    std::map<std::string, std::uint64_t> received;
    std::optional<Clock::time_point> last_sent;
    bool pending = false;
    const auto send = [&]() {
        std::uint64_t sum = 0;
        for (const auto& [role, bytes] : received) {
            sum += bytes;
        }
        // A total of 0 gives NaN, which the page receives as null.
        const double percent = static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100;
        update_install_state(app, InstallState::Downloading, std::nullopt, percent, total);
        last_sent = Clock::now();
        pending = false;
    };
    for (;;) {
        std::optional<ProgressMessage> message;
        if (pending) {
            // A count held back is sent when its interval is over, also while the download stalls.
            const auto left = *last_sent + interval - Clock::now();
            if (left <= Clock::duration::zero()) {
                send();
                continue;
            }
            bool timed_out = false;
            message = progress.receive_for(std::chrono::ceil<std::chrono::milliseconds>(left), timed_out);
            if (!message && timed_out) {
                send();
                continue;
            }
        } else {
            message = progress.receive();
        }
        if (!message) {
            break;
        }
        received[message->first] = message->second;
        pending = true;
        if (!last_sent || Clock::now() - *last_sent >= interval) {
            send();
        }
    }
    // The last count always reaches the page, so a finished download shows its final percent.
    if (pending) {
        send();
    }
}

support::Result<void> run_install(EventSink& app, const AppInfo& info, const InstallTools& tools)
{
    update_install_state(app, InstallState::Parsing);
    // Before anything else touches the bundle or the components: a run that was cut off may have
    // left the bundle aside, or only a part of its replacement in place.
    const auto apps_dir = util::applications_dir();
    if (const auto data_dir = util::get_appdata_dir(info.name); apps_dir && data_dir) {
        mend_bundle_leftovers(*apps_dir, info.name, *data_dir / cache_folder, tools);
        mend_interrupted_replacement(replaced_places(*data_dir, info, *apps_dir));
    }
    // A build whose signing key cannot be read must refuse everything, not install unchecked files.
    if (const auto key = util::built_in_signing_key(); !key) {
        logger()->error("{}", key.error());
        return std::unexpected(key.error());
    }
    const std::string default_feed_url = parser::default_feed_url(info.business, info.product, info.brand);

    const auto client = create_http_client(std::nullopt);
    if (!client) {
        return std::unexpected(client.error());
    }
    // One trust for the feed and for every digest taken from the default feed later.
    const parser::FeedTrust trust = built_in_feed_trust();
    const auto config = parser::parse_yml(*client, info.feed_url, default_feed_url, trust);
    if (!config) {
        logger()->error("Failed to parse yml: {}", config.error());
        return std::unexpected(config.error());
    }
    logger()->info("get config finish, version: {}", config->version);
    app.feed_read(config->version);
    if (apps_dir && installed_is_newer(*apps_dir / (info.name + ".app"), config->version)) {
        return {};
    }
    update_install_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);

    const auto data_dir = make_folder(util::get_appdata_dir(info.name));
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    const auto component_dir = make_folder(*data_dir / info.app_id);
    if (!component_dir) {
        return std::unexpected(component_dir.error());
    }
    const auto cache_dir = make_folder(*data_dir / cache_folder);
    if (!cache_dir) {
        return std::unexpected(cache_dir.error());
    }

    // An update fetches only what the installed bundle lacks; the archive stays the fallback.
    const auto installer_entry = std::ranges::find(config->componments, installer_role, &parser::Component::role);
    std::optional<TreeUpdate> tree;
    if (apps_dir && installer_entry != config->componments.end()) {
        tree = prepare_tree_update(*installer_entry, *apps_dir, info.name, *cache_dir, tools, trust.signed_release());
    }
    parser::Config to_download = *config;
    if (tree) {
        std::erase_if(to_download.componments,
                      [](const parser::Component& entry) { return entry.role == installer_role; });
    }
    std::shared_ptr<EarlyBundle> early;
    if (apps_dir) {
        early = std::make_shared<EarlyBundle>(*apps_dir, info.name, *cache_dir, tools);
    }
    std::optional<support::Result<BundleStage>> tree_stage;
    auto downloaded = download_with_progress(app, to_download, tree ? tree->download_size() : 0, *cache_dir,
                                             default_feed_url, trust, early, &tree, &tree_stage);
    if (!downloaded) {
        return std::unexpected(downloaded.error());
    }
    std::vector<LocalComponent> records = std::move(*downloaded);
    if (tree_stage && !*tree_stage) {
        logger()->info("the differential update failed: {}; the whole archive is downloaded instead",
                       tree_stage->error());
        tree_stage.reset();
        // Its staging goes now, before the archive's takes its place.
        tree.reset();
        parser::Config archive_only = *config;
        std::erase_if(archive_only.componments,
                      [](const parser::Component& entry) { return entry.role != installer_role; });
        auto archive =
            download_with_progress(app, archive_only, 0, *cache_dir, default_feed_url, trust, early, nullptr, nullptr);
        if (!archive) {
            return std::unexpected(archive.error());
        }
        records.insert(records.end(), archive->begin(), archive->end());
    }
    logger()->info("Download finished");

    if (const auto full = std::ranges::find_if(
            records, [](const LocalComponent& record) { return record.error && record.error->disk_full(); });
        full != records.end()) {
        remove_run_downloads(*config, *cache_dir);
        return std::unexpected(*full->error);
    }
    if (std::ranges::any_of(records, [](const LocalComponent& record) { return !record.path; })) {
        return support::fail("Download failed");
    }

    std::vector<LocalComponent> components;
    for (const auto& record : records) {
        if (record.role != installer_role) {
            components.push_back(record);
        }
    }
    // Everything is unpacked and checked before anything the user has is touched.
    auto stages = stage_components(components, *component_dir, app);
    if (!stages) {
        return std::unexpected(stages.error());
    }
    update_install_state(app, InstallState::Installing, std::string(installer_role));
    if (!apps_dir) {
        return std::unexpected(apps_dir.error());
    }
    std::string archive;
    support::Result<BundleStage> bundle = support::fail("the feed has no installer entry");
    if (tree_stage) {
        logger()->info(
            "the bundle was rebuilt by a differential update: {} bytes downloaded instead of the "
            "archive's {}",
            tree->download_size(), installer_entry->size);
        bundle = std::move(*tree_stage);
    } else if (const auto installer = std::ranges::find(records, installer_role, &LocalComponent::role);
               installer != records.end()) {
        archive = *installer->path;
        auto staged_early = early ? early->take() : std::nullopt;
        bundle =
            staged_early ? std::move(*staged_early) : stage_bundle(archive, *apps_dir, info.name, *cache_dir, tools);
    }
    if (!bundle) {
        return std::unexpected(bundle.error());
    }

    const auto manifest = *data_dir / components_manifest_name;
    const auto write_manifest = [&]() -> support::Result<void> {
        if (auto written = write_components_json(manifest, *component_dir, components); !written) {
            // The app would find components it was never told of: a failed installation, not a success.
            logger()->error("Failed to write componments.json: {}", written.error());
            return written;
        }
        logger()->info("write components.json");
        return {};
    };
    const auto swap = [&]() { return swap_bundle(*bundle, *apps_dir, info.name, tools); };
    if (auto replaced = replace_all(replaced_places(*data_dir, info, *apps_dir), *stages, write_manifest, swap);
        !replaced) {
        return replaced;
    }
    for (const auto& stage : *stages) {
        stage.remove_archive();
    }
    remove_tree_leftovers(*cache_dir);
    logger()->info("installer completed");
    if (std::error_code error; !archive.empty() && fs::remove(archive, error)) {
        logger()->debug("Removed installer file");
    }
    return {};
}

} // namespace installer
