#include "install/transaction.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "install/log_target.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "util/staging_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using util::exists_at;

// Hidden in the data folder; present only while a replacement is under way.
constexpr std::string_view journal_name = ".install-journal.json";
constexpr std::string_view manifest_backup_name = ".componments.json.before-install";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// Which bundle stands at a path: a new one put in place is always another file than the old one,
// which still existed, aside, when the new one was made.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

struct Journal {
    // Staging folders' names in the component folder, in the order they were swapped in.
    std::vector<std::string> components;
    bool had_manifest = false;
    std::optional<FileIdentity> bundle_before;
};

std::string encode(const Journal& journal)
{
    nlohmann::json bundle = nullptr;
    if (journal.bundle_before) {
        bundle = {{"device", journal.bundle_before->device}, {"inode", journal.bundle_before->inode}};
    }
    return nlohmann::json{{"components", journal.components}, {"manifest", journal.had_manifest}, {"bundle", bundle}}
        .dump();
}

// A staging folder's name is one plain name; anything else in a journal is not ours.
bool is_staging_name(const std::string& name)
{
    return !name.empty() && name.front() == '.' && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::optional<Journal> read_journal(const fs::path& path)
{
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    try {
        const auto text = nlohmann::json::parse(std::ifstream(path, std::ios::binary));
        Journal journal;
        for (const auto& name : text.at("components")) {
            journal.components.push_back(name.get<std::string>());
            if (!is_staging_name(journal.components.back())) {
                throw std::invalid_argument("not a staging folder: " + journal.components.back());
            }
        }
        journal.had_manifest = text.at("manifest").get<bool>();
        if (const auto& bundle = text.at("bundle"); !bundle.is_null()) {
            journal.bundle_before =
                FileIdentity{bundle.at("device").get<std::uint64_t>(), bundle.at("inode").get<std::uint64_t>()};
        }
        return journal;
    } catch (const std::exception& failure) {
        // Written whole or not at all, so this is not ours to act on: nothing is undone by guess.
        logger()->error("ignoring the unreadable installation journal {}: {}", path.string(), failure.what());
        return std::nullopt;
    }
}

void remove_file(const fs::path& path)
{
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        logger()->error("cannot remove {}: {}", path.string(), error.message());
    }
}

// The components, then the manifest, back as the journal found them.
void roll_back(const ReplacedPlaces& places, const Journal& journal)
{
    for (auto name = journal.components.rbegin(); name != journal.components.rend(); ++name) {
        undo_component_swap(places.component_dir / *name, places.component_dir);
    }
    const fs::path backup = places.data_dir / manifest_backup_name;
    std::error_code error;
    if (exists_at(backup)) {
        fs::rename(backup, places.manifest, error);
    } else if (!journal.had_manifest) {
        fs::remove(places.manifest, error);
    }
    if (error) {
        logger()->error("cannot put back {}: {}", places.manifest.string(), error.message());
    }
}

void finish(const ReplacedPlaces& places)
{
    remove_file(places.data_dir / journal_name);
    remove_file(places.data_dir / manifest_backup_name);
}

// The manifest as it was, kept under another name until the step is over.
support::Result<void> keep_manifest(const ReplacedPlaces& places)
{
    const fs::path backup = places.data_dir / manifest_backup_name;
    std::error_code error;
    fs::remove(backup, error);
    // Only a file is a manifest to keep; anything else in its place makes the write fail.
    if (!fs::is_regular_file(fs::symlink_status(places.manifest, error))) {
        return {};
    }
    fs::copy_file(places.manifest, backup, error);
    if (error) {
        if (support::is_disk_full(error)) {
            return std::unexpected(support::disk_full_error(backup.string()));
        }
        return support::fail("cannot keep a copy of {}: {}", places.manifest.string(), error.message());
    }
    return {};
}

} // namespace

support::Result<void> replace_all(const ReplacedPlaces& places, std::vector<ComponentStage>& stages,
                                  const std::function<support::Result<void>()>& write_manifest,
                                  const std::function<support::Result<void>()>& swap_bundle)
{
    Journal journal;
    for (const auto& stage : stages) {
        journal.components.push_back(stage.folder().filename().string());
    }
    journal.had_manifest = exists_at(places.manifest);
    journal.bundle_before = identity_of(places.bundle);
    const fs::path journal_path = places.data_dir / journal_name;
    if (auto kept = keep_manifest(places); !kept) {
        return kept;
    }
    if (auto written = support::write_file_atomically(journal_path, encode(journal)); !written) {
        remove_file(places.data_dir / manifest_backup_name);
        return written;
    }

    auto step = swap_components(stages);
    if (step) {
        step = write_manifest();
    }
    if (step) {
        step = swap_bundle();
    }
    if (!step) {
        logger()->info("putting the components and the manifest back as they were");
        roll_back(places, journal);
    }
    finish(places);
    return step;
}

void mend_interrupted_replacement(const ReplacedPlaces& places)
{
    if (const auto journal = read_journal(places.data_dir / journal_name)) {
        const auto bundle_now = identity_of(places.bundle);
        // The bundle goes in last: once a new one stands there, everything before it is in too.
        if (bundle_now && bundle_now != journal->bundle_before) {
            logger()->info("finishing the installation an interruption cut off after its bundle was in place");
        } else {
            logger()->info("undoing the installation an interruption cut off before its bundle was in place");
            roll_back(places, *journal);
        }
        finish(places);
    } else if (exists_at(places.data_dir / manifest_backup_name)) {
        remove_file(places.data_dir / manifest_backup_name);
    }
    mend_interrupted_installs(places.component_dir);
}

} // namespace installer
