#include "install/bundle_swap.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "install/log_target.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "util/extract.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/staging_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using util::exists_at;
using util::is_real_directory;

// Hidden names beside `<name>.app`: ".<name>.app.old-" and 8 hex digits for the old bundle set
// aside, ".<name>.app.staging-" and 6 letters or digits (mkdtemp's) for a staging folder. Only
// names of exactly this form are ever taken for leftovers.
constexpr std::string_view aside_mark = ".old-";
constexpr std::string_view staging_mark = ".staging-";
constexpr std::size_t aside_suffix_length = 8;
constexpr std::size_t staging_suffix_length = 6;
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::string_view letters_and_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A message lists at most this many of an archive's top-level names.
constexpr std::size_t names_shown = 10;

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

std::string bundle_name(const std::string& name)
{
    return name + ".app";
}

std::string hidden_prefix(const std::string& name, std::string_view mark)
{
    return "." + bundle_name(name) + std::string(mark);
}

bool is_leftover_name(std::string_view entry, std::string_view prefix, std::size_t suffix_length,
                      std::string_view alphabet)
{
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + suffix_length) {
        return false;
    }
    return std::ranges::all_of(entry.substr(prefix.size()),
                               [alphabet](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// A name in `folder` that nothing holds yet; the caller creates it (or a privileged script does).
fs::path free_name(const fs::path& folder, const std::string& prefix, std::size_t length, std::string_view alphabet)
{
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    fs::path candidate;
    do {
        std::string name = prefix;
        for (std::size_t i = 0; i < length; ++i) {
            name.push_back(alphabet[pick(random)]);
        }
        candidate = folder / name;
    } while (exists_at(candidate));
    return candidate;
}

// An entry name as the user can read it: quoted, escaped, broken UTF-8 replaced.
std::string show_name(const std::string& name)
{
    return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_permission_error(const std::error_code& error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

bool user_may_write(const fs::path& folder, const InstallTools& tools)
{
    if (tools.may_write) {
        return tools.may_write(folder);
    }
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::error_code rename_as_user(const fs::path& from, const fs::path& to, const InstallTools& tools)
{
    if (tools.rename) {
        return tools.rename(from, to);
    }
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}

// Whether the user could remove the whole bundle once it is aside: every folder in it must let
// them remove its entries. An app that an administrator installed often holds folders of root.
bool may_remove_tree(const fs::path& bundle, const InstallTools& tools)
{
    if (!is_real_directory(bundle)) {
        return true;
    }
    if (!user_may_write(bundle, tools)) {
        return false;
    }
    std::error_code error;
    for (fs::recursive_directory_iterator entry(bundle, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        if (fs::is_directory(entry->symlink_status(ignored)) && !user_may_write(entry->path(), tools)) {
            return false;
        }
    }
    // A folder the user may not even read cannot be removed by them either.
    return !error;
}

support::Result<fs::path> locate_seven_zip(const InstallTools& tools)
{
    auto found = util::find_seven_zip(tools.seven_zip);
    if (!found) {
        logger()->info("{}", found.error());
        logger()->error("Failed to run installer");
    }
    return found;
}

support::Result<void> run_seven_zip(const fs::path& seven_zip, const fs::path& archive, const fs::path& staging,
                                    const fs::path& bundle)
{
    const auto command = util::seven_zip_extract_command(archive, staging);
    logger()->info("run installer: {}", command.arguments);
    const auto run = util::run_seven_zip_extract(seven_zip, command);
    if (!run) {
        logger()->info("{}", run.error());
        logger()->error("Failed to run installer");
        return support::fail("exec 7z error");
    }
    logger()->info("command exit status {}", util::seven_zip_exit_status(*run));
    const auto end = util::judge_seven_zip_run(*run, staging);
    if (end == util::SevenZipEnd::unpacked) {
        return {};
    }
    logger()->info("7z output: {}", run->standard_output);
    if (!run->standard_error.empty()) {
        logger()->info("7z errors: {}", run->standard_error);
    }
    logger()->error("Failed to run installer");
    if (end == util::SevenZipEnd::disk_full) {
        return std::unexpected(support::disk_full_error(bundle.string()));
    }
    return support::fail("exec 7z error, error code {}", util::seven_zip_exit_status(*run));
}

// The archive must have put exactly `<name>.app`, a folder with Contents, at the top of `staging`,
// beside nothing but a Mac archiver's `__MACOSX` and `.DS_Store`.
support::Result<void> check_unpacked(const fs::path& staging, const std::string& expected)
{
    auto listed = util::names_in(staging);
    if (!listed) {
        return support::fail("cannot read the unpacked archive: {}", listed.error().message());
    }
    std::vector<std::string> names = std::move(*listed);
    // What archivers on a Mac add beside the bundle; it stays in staging and is never installed.
    std::erase_if(names, [](const std::string& entry) { return entry == "__MACOSX" || entry == ".DS_Store"; });
    if (names.empty()) {
        return support::fail("the product archive is empty; expected {} at its top level", show_name(expected));
    }
    if (names.size() != 1 || names.front() != expected) {
        std::ranges::sort(names);
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < std::min(names.size(), names_shown); ++i) {
            shown.push_back(show_name(names[i]));
        }
        const std::string more =
            names.size() > names_shown ? fmt::format(" and {} more", names.size() - names_shown) : std::string();
        return support::fail("the product archive holds {}{} at its top level instead of {} alone",
                             fmt::join(shown, ", "), more, show_name(expected));
    }
    const fs::path bundle = staging / expected;
    if (!is_real_directory(bundle)) {
        return support::fail("{} in the product archive is not a folder", show_name(expected));
    }
    if (!is_real_directory(bundle / "Contents")) {
        return support::fail("{} in the product archive has no Contents folder", show_name(expected));
    }
    return {};
}

// The swap with the user's own rights. False: the old bundle may not be moved by them, and nothing
// was changed.
support::Result<bool> swap_as_user(const fs::path& staged, const fs::path& bundle, const fs::path& aside,
                                   const InstallTools& tools)
{
    const bool had_old = exists_at(bundle);
    if (had_old) {
        if (const auto error = rename_as_user(bundle, aside, tools)) {
            if (is_permission_error(error)) {
                return false;
            }
            return support::fail("cannot move the old bundle {} aside: {}", bundle.string(), error.message());
        }
        logger()->info("moved old bundle aside to {}", aside.string());
    }
    if (const auto error = rename_as_user(staged, bundle, tools)) {
        if (had_old) {
            if (const auto back = rename_as_user(aside, bundle, tools)) {
                logger()->error("failed to put old bundle {} back: {}", aside.string(), back.message());
            }
        }
        return support::fail("cannot move the new bundle to {}: {}", bundle.string(), error.message());
    }
    std::error_code error;
    fs::remove_all(aside, error);
    if (error) {
        // The new bundle is in place; the next run removes what is left of the old one.
        logger()->error("failed to remove old bundle {}: {}", aside.string(), error.message());
    }
    return true;
}

// Who the new bundle belongs to after a privileged swap: whoever owned the bundle it replaces (an
// administrator's app stays theirs), else root and the administrators' group.
std::pair<unsigned, unsigned> bundle_owner(const fs::path& bundle)
{
    struct stat status{};
    if (::lstat(bundle.c_str(), &status) == 0) {
        return {status.st_uid, status.st_gid};
    }
    return {0, util::admin_group_id()};
}

support::Result<void> swap_as_administrator(const util::PrivilegedSwap& swap)
{
    auto swapped = util::swap_with_admin_rights(swap);
    if (!swapped) {
        if (util::mentions_disk_full(swapped.error().message())) {
            return std::unexpected(support::disk_full_error(swap.target.string()));
        }
        return std::unexpected(swapped.error());
    }
    // Trust what is on disk, not the exit status of a program that ran elsewhere.
    if (!is_real_directory(swap.target / "Contents")) {
        return support::fail("the new bundle is not at {} after the privileged swap", swap.target.string());
    }
    return {};
}

void remove_leftover(const fs::path& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        logger()->error("failed to remove leftover {}: {}", path.string(), error.message());
        return;
    }
    logger()->info("removed leftover {}", path.string());
}

std::vector<fs::path> leftovers_in(const fs::path& folder, std::string_view prefix, std::size_t suffix_length,
                                   std::string_view alphabet)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (is_leftover_name(entry->path().filename().string(), prefix, suffix_length, alphabet)) {
            found.push_back(entry->path());
        }
    }
    return found;
}

unsigned owner_of(const fs::path& path)
{
    struct stat status{};
    // Unknown is nobody's: such an entry is never touched.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<unsigned>(-1);
}

std::time_t changed_at(const fs::path& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ctime : 0;
}

void restore_aside(const fs::path& aside, const fs::path& bundle, const std::string& name, const InstallTools& tools)
{
    auto error = rename_as_user(aside, bundle, tools);
    if (is_permission_error(error) && !tools.ask_for_rights) {
        logger()->error("failed to put old bundle {} back: {}", aside.string(),
                        support::needs_rights_error("move it back"));
        return;
    }
    if (is_permission_error(error)) {
        const util::PrivilegedSwap swap{
            aside, bundle,
            free_name(bundle.parent_path(), hidden_prefix(name, aside_mark), aside_suffix_length, hex_digits),
            std::nullopt};
        if (auto swapped = util::swap_with_admin_rights(swap); !swapped) {
            logger()->error("failed to put old bundle {} back: {}", aside.string(), swapped.error());
            return;
        }
        error.clear();
    }
    if (error) {
        logger()->error("failed to put old bundle {} back: {}", aside.string(), error.message());
        return;
    }
    logger()->info("restored old bundle {} from {}", bundle.string(), aside.string());
}

} // namespace

void mend_bundle_leftovers(const fs::path& apps_dir, const std::string& name, const fs::path& cache_dir,
                           const InstallTools& tools)
{
    const unsigned user = tools.user.value_or(::geteuid());
    const std::string staging_prefix = hidden_prefix(name, staging_mark);
    for (const auto& folder : {apps_dir, cache_dir}) {
        for (const auto& staging : leftovers_in(folder, staging_prefix, staging_suffix_length, letters_and_digits)) {
            if (owner_of(staging) == user) {
                remove_leftover(staging);
            } else {
                logger()->info("left {}: it is not this user's", staging.string());
            }
        }
    }
    std::vector<fs::path> asides;
    for (auto& aside : leftovers_in(apps_dir, hidden_prefix(name, aside_mark), aside_suffix_length, hex_digits)) {
        // Root's are what an interrupted privileged step set aside; anyone else's are theirs alone.
        if (const unsigned owner = owner_of(aside); owner == user || owner == 0) {
            asides.push_back(std::move(aside));
        } else {
            logger()->info("left {}: it is not this user's", aside.string());
        }
    }
    const fs::path bundle = apps_dir / bundle_name(name);
    if (!asides.empty() && !exists_at(bundle)) {
        // Set aside last is the one that was in place last.
        const auto newest = std::ranges::max_element(asides, {}, changed_at);
        restore_aside(*newest, bundle, name, tools);
        asides.erase(newest);
    }
    for (const auto& aside : asides) {
        if (owner_of(aside) == user) {
            remove_leftover(aside);
        }
    }
}

support::Result<BundleStage> begin_bundle_stage(const fs::path& apps_dir, const std::string& name,
                                                const fs::path& cache_dir, const InstallTools& tools)
{
    if (auto made = util::make_dir_exist(apps_dir); !made) {
        return std::unexpected(made.error());
    }
    const std::string staging_prefix = hidden_prefix(name, staging_mark);
    // Beside the bundle every later step is a rename on one volume; elsewhere the privileged swap
    // has to copy first.
    bool beside = user_may_write(apps_dir, tools);
    auto staging = util::StagingFolder::create(beside ? apps_dir : cache_dir, staging_prefix);
    if (!staging && beside) {
        logger()->info("{}; staging in {} instead", staging.error(), cache_dir.string());
        beside = false;
        staging = util::StagingFolder::create(cache_dir, staging_prefix);
    }
    if (!staging) {
        return std::unexpected(staging.error());
    }
    fs::path staged = staging->path() / bundle_name(name);
    return BundleStage(std::move(*staging), std::move(staged), beside);
}

support::Result<void> check_staged_bundle(const BundleStage& stage, const std::string& name)
{
    return check_unpacked(stage.staged().parent_path(), bundle_name(name));
}

support::Result<BundleStage> stage_bundle(const fs::path& archive, const fs::path& apps_dir, const std::string& name,
                                          const fs::path& cache_dir, const InstallTools& tools)
{
    // Found before anything is unpacked: without 7z nothing could take the old bundle's place.
    const auto seven_zip = locate_seven_zip(tools);
    if (!seven_zip) {
        return std::unexpected(seven_zip.error());
    }
    auto stage = begin_bundle_stage(apps_dir, name, cache_dir, tools);
    if (!stage) {
        return stage;
    }
    const fs::path staging = stage->staged().parent_path();
    logger()->info("unpacking into {}", staging.string());
    if (auto unpacked = run_seven_zip(*seven_zip, archive, staging, apps_dir / bundle_name(name)); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    if (auto checked = check_staged_bundle(*stage, name); !checked) {
        return std::unexpected(checked.error());
    }
    return stage;
}

support::Result<void> swap_bundle(const BundleStage& stage, const fs::path& apps_dir, const std::string& name,
                                  const InstallTools& tools)
{
    const fs::path bundle = apps_dir / bundle_name(name);
    const fs::path aside = free_name(apps_dir, hidden_prefix(name, aside_mark), aside_suffix_length, hex_digits);
    if (stage.beside() && may_remove_tree(bundle, tools)) {
        const auto swapped = swap_as_user(stage.staged(), bundle, aside, tools);
        if (!swapped) {
            return std::unexpected(swapped.error());
        }
        if (*swapped) {
            return {};
        }
    }
    if (!tools.ask_for_rights) {
        return std::unexpected(support::needs_rights_error("replace " + bundle.string()));
    }
    // The whole swap as one command: one dialog, and the old bundle stays until the new one is in.
    // Root copies the staged tree first, wherever it lies, and swaps in its own copy.
    const fs::path copy =
        free_name(apps_dir, hidden_prefix(name, staging_mark), staging_suffix_length, letters_and_digits);
    const auto [owner, group] = bundle_owner(bundle);
    return swap_as_administrator({stage.staged(), bundle, aside, copy, owner, group});
}

support::Result<void> replace_bundle(const fs::path& archive, const fs::path& apps_dir, const std::string& name,
                                     const fs::path& cache_dir, const InstallTools& tools)
{
    auto stage = stage_bundle(archive, apps_dir, name, cache_dir, tools);
    if (!stage) {
        return std::unexpected(stage.error());
    }
    return swap_bundle(*stage, apps_dir, name, tools);
}

} // namespace installer
