#include "install/transaction.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "install/component_install.hpp"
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
// What write_file_atomically writes into before its rename: ".<file>.", 8 hex digits, ".tmp".
constexpr std::string_view temporary_end = ".tmp";
constexpr std::size_t temporary_digits = 8;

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

// A write of the manifest or the journal that a crash cut off before its rename.
bool is_cut_off_write(std::string_view name, std::string_view file)
{
    const std::string prefix = "." + std::string(file) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(temporary_end) ||
        name.size() != prefix.size() + temporary_digits + temporary_end.size()) {
        return false;
    }
    return std::ranges::all_of(name.substr(prefix.size(), temporary_digits),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_cut_off_writes(const ReplacedPlaces& places, unsigned user)
{
    const auto names = util::names_in(places.data_dir);
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        const fs::path path = places.data_dir / name;
        struct stat status{};
        if ((is_cut_off_write(name, places.manifest.filename().string()) || is_cut_off_write(name, journal_name)) &&
            ::lstat(path.c_str(), &status) == 0 && status.st_uid == user) {
            remove_file(path);
        }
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

support::Result<void> write_manifest(const ReplacedPlaces& places, const std::vector<Stage>& stages)
{
    std::vector<LocalComponent> listed;
    for (const auto& stage : stages) {
        if (stage.component()) {
            listed.push_back(*stage.component());
        }
    }
    if (auto written = write_components_json(places.manifest, places.component_dir, listed); !written) {
        // The app would find components it was never told of: a failed installation, not a success.
        logger()->error("Failed to write componments.json: {}", written.error());
        return written;
    }
    logger()->info("write components.json");
    return {};
}

} // namespace

support::Result<void> replace_all(const ReplacedPlaces& places, std::vector<Stage>& components, Stage& bundle)
{
    Journal journal;
    for (const auto& stage : components) {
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

    auto step = swap_components(components);
    if (step) {
        step = write_manifest(places, components);
    }
    if (step) {
        step = bundle.swap_in();
    }
    if (!step) {
        logger()->info("putting the components and the manifest back as they were");
        roll_back(places, journal);
    }
    finish(places);
    if (step) {
        for (auto& stage : components) {
            stage.remove_replaced();
        }
        bundle.remove_replaced();
    }
    return step;
}

void mend_interrupted_replacement(const ReplacedPlaces& places, const fs::path& cache_dir, const InstallTools& tools)
{
    // Before the journal is read: which bundle stands in place decides what it does.
    mend_bundle_leftovers(places.bundle, cache_dir, tools);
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
    remove_cut_off_writes(places, tools.user.value_or(::geteuid()));
    // After: an interrupted swap is undone from the plan in its staging folder.
    mend_component_leftovers(places.component_dir, tools);
}

} // namespace installer
