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
#include "install/installed_release.hpp"
#include "install/log_target.hpp"
#include "install/preflight.hpp"
#include "install/transaction.hpp"
#include "install/tree_install.hpp"
#include "install/trust_state.hpp"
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

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// What every download of a run shares: copied into each entry's task, which may outlive the run.
struct Sources {
    fs::path cache_dir;
    std::string default_feed_url;
    parser::FeedTrust trust;
    HttpProfile http;
};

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
    std::optional<support::Result<Stage>> take()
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
    std::optional<support::Task<support::Result<Stage>>> stage_;
};

// Waits for every download in entry order, but gives up at the first task that ended abnormally,
// whichever it is; the others run on and their records are dropped. The installer entry's task
// tells `early` when its archive can be unpacked before its digest is in.
support::Result<std::vector<LocalComponent>> download_all(const parser::Config& config, const Sources& sources,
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
        tasks.push_back(support::spawn([entry = config.componments[index], sources, progress, done, index,
                                        name = names[index], early_use]() mutable {
            // Tells the waiter this task is over, also when the download threw.
            struct Announce {
                support::Sender<std::size_t>& done;
                std::size_t index;
                ~Announce() { (void)done.send(index); }
            } announce{done, index};
            return download_componment(std::move(entry), sources.cache_dir.string(), sources.default_feed_url,
                                       std::move(progress), sources.trust, name, early_use.get(), sources.http);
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

// Whether the installed app stays as it is because it is newer than the feed's release: serving an
// old release again must not take a user back to its faults, signed or not. The same version
// installs again, which is how a user repairs an app. A version that cannot be read does not block;
// one that reads but cannot be ordered against the feed's refuses a signed release, which could
// otherwise be an older one, and is passed over for an unsigned one.
support::Result<bool> installed_is_newer(const fs::path& bundle, const std::string& feed_version, bool signed_release)
{
    const auto installed = util::read_bundle_version(bundle);
    if (!installed) {
        return false;
    }
    const auto order = util::compare_versions(*installed, feed_version);
    if (!order) {
        if (signed_release) {
            return support::fail(support::FailureKind::rollback,
                                 "the feed's version {} cannot be ordered against the installed version {}; nothing "
                                 "was replaced",
                                 feed_version, *installed);
        }
        logger()->info("the installed version {} and the feed's {} cannot be ordered; the feed's is installed",
                       *installed, feed_version);
        return false;
    }
    if (*order > 0) {
        logger()->info("installed version {} is newer than the feed's {}; nothing replaced", *installed, feed_version);
        return true;
    }
    return false;
}

// The folders a run writes to, made when it starts to download.
struct Folders {
    fs::path apps; // may not exist yet
    fs::path data;
    fs::path components;
    fs::path cache;
};

ReplacedPlaces replaced_places(const Folders& folders, const AppInfo& info)
{
    return {folders.data, folders.components, folders.data / components_manifest_name,
            folders.apps / (info.name + ".app")};
}

support::Result<fs::path> make_folder(const support::Result<fs::path>& path)
{
    if (!path) {
        return path;
    }
    return util::make_dir_exist(*path);
}

support::Result<Folders> make_folders(const Run& run)
{
    Folders folders;
    for (auto [made, wanted] :
         {std::pair{&folders.data, run.data_dir}, std::pair{&folders.components, run.component_dir()},
          std::pair{&folders.cache, run.cache_dir()}}) {
        auto folder = make_folder(wanted);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        *made = std::move(*folder);
    }
    if (run.apps_dir) {
        folders.apps = *run.apps_dir;
    }
    return folders;
}

// The update that rebuilds the bundle from the installed one and the objects of what changed, when
// the feed names a tree and a bundle is installed; nothing when the archive is to be installed,
// and the log says why.
std::optional<TreeUpdate> prepare_tree_update(const parser::Component& installer, const Run& run,
                                              const Folders& folders, const Sources& sources)
{
    const fs::path installed = folders.apps / (run.info.name + ".app");
    std::error_code error;
    if (!installer.tree.given() || !fs::is_directory(fs::symlink_status(installed, error))) {
        return std::nullopt;
    }
    auto stage = begin_bundle_stage(folders.apps, run.info.name, folders.cache, run.tools);
    auto update = stage ? TreeUpdate::prepare(installer, installed, std::move(*stage), folders.cache,
                                              sources.trust.signed_release(), sources.http)
                        : std::unexpected(stage.error());
    if (!update) {
        logger()->info("no differential update: {}; the whole archive is downloaded", update.error());
        return std::nullopt;
    }
    return std::move(*update);
}

// Downloads the entries of `config` with a progress forwarder of their own, which has sent its last
// count to the page when this returns.
support::Result<std::vector<LocalComponent>> download_with_progress(EventSink& app, const parser::Config& config,
                                                                    std::uint64_t extra_total, const Sources& sources,
                                                                    const std::shared_ptr<EarlyBundle>& early,
                                                                    std::optional<TreeUpdate>* tree,
                                                                    std::optional<support::Result<Stage>>* staged)
{
    const std::uint64_t total = calc_totol_download_size(config) + extra_total;
    logger()->debug("total download size: {}", total);
    auto [sender, receiver] = support::make_channel<ProgressMessage>(progress_channel_capacity);
    auto forwarder = support::spawn(
        [&app, receiver = std::move(receiver), total]() mutable { forward_progress(app, std::move(receiver), total); });
    // The tree's objects arrive beside the components; its task ends before this returns.
    std::optional<support::Task<support::Result<Stage>>> tree_task;
    if (tree && *tree) {
        tree_task = support::spawn(
            [update = &**tree, progress = sender]() mutable { return update->finish(std::move(progress)); });
    }
    auto downloaded = download_all(config, sources, std::move(sender), early);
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

// The release the feed offers, read and trusted.
struct Release {
    parser::Config config;
    parser::FeedTrust trust;
    std::string default_feed_url;
    // The feed's body as signed, kept with the release once it is installed; empty when unsigned.
    std::string feed_body;
};

// What the download step leaves for the install step.
struct Fetched {
    Folders folders;
    std::vector<LocalComponent> records;
    // The bundle rebuilt by a differential update, or the archive's early unpacking.
    std::optional<TreeUpdate> tree;
    std::optional<support::Result<Stage>> tree_stage;
    std::shared_ptr<EarlyBundle> early;
};

// Reads the feed from the run's URL, the default feed as its alternate.
support::Result<Release> read_release(const Run& run)
{
    // A build whose signing key cannot be read must refuse everything, not install unchecked files.
    if (!run.trust) {
        logger()->error("{}", run.trust.error());
        return std::unexpected(run.trust.error());
    }
    Release release{.trust = fresh_feed_trust(*run.trust, run),
                    .default_feed_url = parser::default_feed_url(run.info.business, run.info.product, run.info.brand)};
    const auto client = create_http_client(std::nullopt, run.http);
    if (!client) {
        return std::unexpected(client.error());
    }
    const auto body = std::make_shared<std::string>();
    auto config =
        parser::parse_yml(*client, run.info.feed_url, release.default_feed_url, recording_trust(release.trust, body));
    if (!config) {
        logger()->error("Failed to parse yml: {}", config.error());
        return std::unexpected(config.error());
    }
    logger()->info("get config finish, version: {}", config->version);
    release.feed_body = std::move(*body);
    // Every digest taken from another feed from now on must be this release's.
    release.trust.release = parser::get_release_from_map(run.info.feed_url);
    release.config = std::move(*config);
    return release;
}

bool is_installer(const parser::Component& entry)
{
    return entry.role == installer_role;
}

// For the outcome report: which way the bundle comes, and why not the other.
void note_plan(RunRecord& record, const parser::Component& installer, const Run& run, const Fetched& fetched)
{
    std::error_code error;
    const std::string_view reason =
        fetched.tree ? "tree_manifest"
        : !fs::is_directory(fs::symlink_status(fetched.folders.apps / (run.info.name + ".app"), error))
            ? "not_installed"
        : !installer.tree.given() ? "no_tree_manifest"
                                  : "tree_unusable";
    record.plan(fetched.tree ? "differential" : "archive", reason);
    record.archive_size(installer.size);
}

void note_bytes(RunRecord& record, const Fetched& fetched)
{
    for (const auto& component : fetched.records) {
        record.bytes(component.role == installer_role ? "archive" : "components", component.size);
    }
    if (fetched.tree) {
        record.bytes("objects", fetched.tree->download_size());
    }
}

// Downloads every entry, or, when a differential update can rebuild the bundle, every entry but the
// archive and the objects the installed bundle lacks; a failed differential update downloads the
// archive in the same run.
support::Result<Fetched> fetch_release(EventSink& app, const Run& run, const Release& release)
{
    auto folders = make_folders(run);
    if (!folders) {
        return std::unexpected(folders.error());
    }
    Fetched fetched{.folders = std::move(*folders)};
    const Sources sources{fetched.folders.cache, release.default_feed_url, release.trust, run.http};
    const parser::Config& config = release.config;
    // An update fetches only what the installed bundle lacks; the archive stays the fallback.
    const auto installer_entry = std::ranges::find_if(config.componments, is_installer);
    if (run.apps_dir && installer_entry != config.componments.end()) {
        fetched.tree = prepare_tree_update(*installer_entry, run, fetched.folders, sources);
    }
    if (run.record && installer_entry != config.componments.end()) {
        note_plan(*run.record, *installer_entry, run, fetched);
    }
    parser::Config to_download = config;
    if (fetched.tree) {
        std::erase_if(to_download.componments, is_installer);
    }
    if (run.apps_dir) {
        fetched.early = std::make_shared<EarlyBundle>(*run.apps_dir, run.info.name, fetched.folders.cache, run.tools);
    }
    auto downloaded = download_with_progress(app, to_download, fetched.tree ? fetched.tree->download_size() : 0,
                                             sources, fetched.early, &fetched.tree, &fetched.tree_stage);
    if (!downloaded) {
        return std::unexpected(downloaded.error());
    }
    fetched.records = std::move(*downloaded);
    if (fetched.tree_stage && !*fetched.tree_stage) {
        logger()->info("the differential update failed: {}; the whole archive is downloaded instead",
                       fetched.tree_stage->error());
        fetched.tree_stage.reset();
        if (run.record) {
            run.record->plan("archive", "differential_failed");
        }
        // Its staging goes now, before the archive's takes its place.
        fetched.tree.reset();
        parser::Config archive_only = config;
        std::erase_if(archive_only.componments, [](const parser::Component& entry) { return !is_installer(entry); });
        auto archive = download_with_progress(app, archive_only, 0, sources, fetched.early, nullptr, nullptr);
        if (!archive) {
            return std::unexpected(archive.error());
        }
        fetched.records.insert(fetched.records.end(), archive->begin(), archive->end());
    }
    logger()->info("Download finished");

    if (const auto full = std::ranges::find_if(
            fetched.records, [](const LocalComponent& record) { return record.error && record.error->disk_full(); });
        full != fetched.records.end()) {
        remove_run_downloads(config, fetched.folders.cache);
        return std::unexpected(*full->error);
    }
    if (std::ranges::any_of(fetched.records, [](const LocalComponent& record) { return !record.path; })) {
        return support::fail(support::FailureKind::download, "Download failed");
    }
    if (run.record) {
        note_bytes(*run.record, fetched);
    }
    return fetched;
}

// The new bundle, rebuilt or unpacked, checked and staged; the path of the archive it came from,
// which goes once the bundle is in place.
support::Result<Stage> stage_new_bundle(const Run& run, const Release& release, Fetched& fetched, std::string& archive)
{
    if (!run.apps_dir) {
        return std::unexpected(run.apps_dir.error());
    }
    if (fetched.tree_stage) {
        const auto installer_entry = std::ranges::find_if(release.config.componments, is_installer);
        logger()->info(
            "the bundle was rebuilt by a differential update: {} bytes downloaded instead of the "
            "archive's {}",
            fetched.tree->download_size(), installer_entry->size);
        return std::move(*fetched.tree_stage);
    }
    const auto installer = std::ranges::find(fetched.records, installer_role, &LocalComponent::role);
    if (installer == fetched.records.end()) {
        return support::fail("the feed has no installer entry");
    }
    archive = *installer->path;
    if (auto staged_early = fetched.early ? fetched.early->take() : std::nullopt) {
        return std::move(*staged_early);
    }
    return stage_bundle(archive, *run.apps_dir, run.info.name, fetched.folders.cache, run.tools);
}

// What --verify and --repair start from. Without it they refuse, rather than judge the app against
// the release before.
void keep_description(const Run& run, const Release& release, const Fetched& fetched)
{
    const auto installer = std::ranges::find_if(release.config.componments, is_installer);
    ReleaseDescription description{
        .version = release.config.version,
        .feed_url = run.info.feed_url,
        .alternate_url = release.default_feed_url,
        .feed = release.feed_body,
        .tree = installer != release.config.componments.end() ? installer->tree : parser::TreeRef{}};
    if (fetched.tree) {
        description.tree_manifest = fetched.tree->manifest_text();
    }
    if (auto kept = keep_release_description(fetched.folders.data, description); !kept) {
        logger()->error("the installed release's description is not kept: {}", kept.error());
        forget_release_description(fetched.folders.data);
    }
}

// Stages every component and the bundle, then swaps them all in, or none.
support::Result<void> install_release(EventSink& app, const Run& run, const Release& release, Fetched& fetched)
{
    std::vector<LocalComponent> components;
    for (const auto& record : fetched.records) {
        if (record.role != installer_role) {
            components.push_back(record);
        }
    }
    const Folders& folders = fetched.folders;
    // Everything is unpacked and checked before anything the user has is touched.
    auto stages = support::or_kind(stage_components(components, folders.components, app), support::FailureKind::unpack);
    if (!stages) {
        return std::unexpected(stages.error());
    }
    update_install_state(app, InstallState::Installing, std::string(installer_role));
    std::string archive;
    auto bundle = support::or_kind(stage_new_bundle(run, release, fetched, archive), support::FailureKind::unpack);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }

    if (auto replaced = replace_all(replaced_places(folders, run.info), *stages, *bundle); !replaced) {
        return support::or_kind(std::move(replaced), support::FailureKind::replace);
    }
    for (const auto& stage : *stages) {
        stage.remove_archive();
    }
    remove_tree_leftovers(folders.cache);
    keep_description(run, release, fetched);
    logger()->info("installer completed");
    if (std::error_code error; !archive.empty() && fs::remove(archive, error)) {
        logger()->debug("Removed installer file");
    }
    return {};
}

// Before anything else touches the bundle or the components: a run that was cut off may have left
// the bundle aside, or only a part of its replacement in place.
void mend_leftovers(const Run& run)
{
    const auto cache_dir = run.cache_dir();
    if (!run.apps_dir || !cache_dir) {
        return;
    }
    mend_interrupted_replacement(
        replaced_places(Folders{*run.apps_dir, *run.data_dir, *run.component_dir(), *cache_dir}, run.info), *cache_dir,
        run.tools);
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

support::Result<void> run_install(EventSink& app, const Run& run)
{
    update_install_state(app, InstallState::Parsing);
    mend_leftovers(run);
    const auto release = support::or_kind(read_release(run), support::FailureKind::feed);
    if (!release) {
        return std::unexpected(release.error());
    }
    app.feed_read(release->config.version);
    if (run.apps_dir) {
        const auto kept = installed_is_newer(*run.apps_dir / (run.info.name + ".app"), release->config.version,
                                             release->trust.signed_release());
        if (!kept || *kept) {
            return kept ? support::Result<void>() : std::unexpected(kept.error());
        }
    }
    // Before the first byte of any archive: a release that cannot be installed here downloads nothing.
    const auto cleared = preflight(app, run, release->config);
    if (!cleared) {
        return std::unexpected(cleared.error());
    }
    update_install_state(app, InstallState::Downloading, std::nullopt, 0.0, 0);
    auto fetched = support::or_kind(fetch_release(app, run, *release), support::FailureKind::download);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    if (*cleared == Clearance::defer) {
        return support::fail(support::FailureKind::deferred,
                             "{} is running: version {} was downloaded and is installed by a later run", run.info.name,
                             release->config.version);
    }
    return support::or_kind(install_release(app, run, *release, *fetched), support::FailureKind::replace);
}

support::Result<UpdateCheck> check_for_update(const Run& run)
{
    auto release = support::or_kind(read_release(run), support::FailureKind::feed);
    if (!release) {
        return std::unexpected(release.error());
    }
    UpdateCheck check{.state = UpdateCheck::State::not_installed, .feed_version = release->config.version};
    const auto bundle = run.bundle();
    std::error_code error;
    if (!bundle || !fs::is_directory(fs::symlink_status(*bundle, error))) {
        return check;
    }
    check.installed_version = util::read_bundle_version(*bundle);
    const auto kept = installed_is_newer(*bundle, check.feed_version, release->trust.signed_release());
    if (!kept) {
        return std::unexpected(kept.error());
    }
    // What an installation would do: keep a newer app, install the same version again (a repair)
    // or a newer one; only a newer one is an update.
    const auto order =
        check.installed_version ? util::compare_versions(*check.installed_version, check.feed_version) : std::nullopt;
    check.state = *kept || order == 0 ? UpdateCheck::State::current : UpdateCheck::State::update_available;
    return check;
}

} // namespace installer
