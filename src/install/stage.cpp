#include "install/stage.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "install/log_target.hpp"
#include "support/ascii.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "util/extract.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using util::exists_at;
using util::is_real_directory;

// A stage's leftovers: ".<entry>.staging-" and six letters or digits (mkdtemp's) for its staging
// folder, or a copy made beside the entry; ".<entry>.old-" and 8 hex digits for the entry set aside.
constexpr std::string_view staging_mark = ".staging-";
constexpr std::string_view aside_mark = ".old-";
constexpr std::size_t staging_suffix_length = 6;
constexpr std::size_t aside_suffix_length = 8;
constexpr std::string_view letters_and_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view hex_digits = "0123456789abcdef";
// The name earlier versions gave a component's staging folder, still recognised: an interrupted run
// of theirs is mended too.
constexpr std::string_view earlier_component_staging = ".componment-staging-";

constexpr std::string_view node_modules_role = "node_modules";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

std::string leftover_prefix(std::string_view entry, std::string_view mark)
{
    return "." + std::string(entry) + std::string(mark);
}

bool has_suffix(std::string_view name, std::string_view prefix, std::size_t length, std::string_view alphabet)
{
    if (!name.starts_with(prefix) || name.size() != prefix.size() + length) {
        return false;
    }
    return std::ranges::all_of(name.substr(prefix.size()),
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

fs::path free_aside_name(const fs::path& folder, std::string_view entry)
{
    return free_name(folder, leftover_prefix(entry, aside_mark), aside_suffix_length, hex_digits);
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

// The swap with the user's own rights, the old bundle left at `aside`. False: the old bundle may
// not be moved by them, and nothing was changed.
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

// The component staging's folders: what the archive holds, and what its swap set aside.
fs::path unpacked_in(const fs::path& staging)
{
    return staging / "new";
}

fs::path set_aside_in(const fs::path& staging)
{
    return staging / "old";
}

// --- Leftovers of an interrupted run ---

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

std::vector<fs::path> entries_named(const fs::path& folder, const std::function<bool(std::string_view)>& matches)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (matches(entry->path().filename().string())) {
            found.push_back(entry->path());
        }
    }
    return found;
}

bool is_staging_of(std::string_view name, std::string_view entry)
{
    return has_suffix(name, leftover_prefix(entry, staging_mark), staging_suffix_length, letters_and_digits);
}

bool is_aside_of(std::string_view name, std::string_view entry)
{
    return has_suffix(name, leftover_prefix(entry, aside_mark), aside_suffix_length, hex_digits);
}

// A component's staging folder: ".<role>.staging-" and six letters or digits, the role as a feed may
// name one (letters, digits, ".", "_", "-", not starting with "."), or an earlier version's name.
bool is_component_staging(std::string_view name)
{
    if (has_suffix(name, earlier_component_staging, staging_suffix_length, letters_and_digits)) {
        return true;
    }
    const std::size_t mark = name.size() - std::min(name.size(), staging_mark.size() + staging_suffix_length);
    if (mark < 2 || name.front() != '.' || name[1] == '.') {
        return false;
    }
    const std::string_view role = name.substr(1, mark - 1);
    const bool plain_role = std::ranges::all_of(role, [](char c) {
        return support::ascii::is_alphanumeric(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
    return plain_role && is_staging_of(name, role);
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

void restore_aside(const fs::path& aside, const fs::path& bundle, const InstallTools& tools)
{
    auto error = rename_as_user(aside, bundle, tools);
    if (is_permission_error(error) && !tools.ask_for_rights) {
        logger()->error("failed to put old bundle {} back: {}", aside.string(),
                        support::needs_rights_error("move it back"));
        return;
    }
    if (is_permission_error(error)) {
        const util::PrivilegedSwap swap{
            aside, bundle, free_aside_name(bundle.parent_path(), bundle.filename().string()), std::nullopt};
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

Stage::Stage(Kind kind, util::StagingFolder folder, fs::path place, std::string entry, fs::path staged, bool beside)
    : kind_(kind),
      folder_(std::move(folder)),
      place_(std::move(place)),
      entry_(std::move(entry)),
      staged_(std::move(staged)),
      beside_(beside)
{
}

support::Result<Stage> begin_bundle_stage(const fs::path& apps_dir, const std::string& name, const fs::path& cache_dir,
                                          const InstallTools& tools)
{
    if (auto made = util::make_dir_exist(apps_dir); !made) {
        return std::unexpected(made.error());
    }
    std::string bundle = name + ".app";
    const std::string prefix = leftover_prefix(bundle, staging_mark);
    // Beside the bundle every later step is a rename on one volume; elsewhere the privileged swap
    // has to copy first.
    bool beside = user_may_write(apps_dir, tools);
    auto staging = util::StagingFolder::create(beside ? apps_dir : cache_dir, prefix);
    if (!staging && beside) {
        logger()->info("{}; staging in {} instead", staging.error(), cache_dir.string());
        beside = false;
        staging = util::StagingFolder::create(cache_dir, prefix);
    }
    if (!staging) {
        return std::unexpected(staging.error());
    }
    fs::path staged = staging->path() / bundle;
    Stage stage(Stage::Kind::bundle, std::move(*staging), apps_dir, std::move(bundle), std::move(staged), beside);
    stage.tools_ = tools;
    return stage;
}

support::Result<Stage> begin_component_stage(const LocalComponent& component, const fs::path& component_dir)
{
    if (auto checked = util::check_plain_name("component role", component.role); !checked) {
        return std::unexpected(checked.error());
    }
    auto staging = util::StagingFolder::create(component_dir, leftover_prefix(component.role, staging_mark));
    if (!staging) {
        return std::unexpected(staging.error());
    }
    fs::path staged = unpacked_in(staging->path());
    Stage stage(Stage::Kind::component, std::move(*staging), component_dir, component.role, std::move(staged), true);
    stage.component_ = component;
    return stage;
}

support::Result<void> Stage::swap_in()
{
    return kind_ == Kind::bundle ? swap_bundle_in() : merge_component_in();
}

void Stage::undo()
{
    if (kind_ == Kind::bundle) {
        undo_bundle();
    } else {
        undo_component_swap(folder_.path(), place_);
    }
}

void Stage::remove_replaced()
{
    if (kind_ == Kind::component) {
        // Without its plan nothing is undone any more; then what it set aside can go.
        std::error_code error;
        fs::remove(folder_.path() / plan_file, error);
        fs::remove_all(set_aside_in(folder_.path()), error);
        return;
    }
    swapped_as_user_ = false;
    if (!aside_) {
        return;
    }
    std::error_code error;
    fs::remove_all(*aside_, error);
    if (error) {
        // The new bundle is in place; the next run removes what is left of the old one.
        logger()->error("failed to remove old bundle {}: {}", aside_->string(), error.message());
    }
    aside_.reset();
}

void Stage::remove_archive() const
{
    // Kept until the installation is complete, so a failed run leaves its archive in the cache.
    if (std::error_code error; component_ && component_->path && fs::remove(*component_->path, error)) {
        logger()->debug("Removed zip file");
    }
}

support::Result<void> Stage::swap_bundle_in()
{
    const fs::path bundle = place_ / entry_;
    const fs::path aside = free_aside_name(place_, entry_);
    if (beside_ && may_remove_tree(bundle, tools_)) {
        const auto swapped = swap_as_user(staged_, bundle, aside, tools_);
        if (!swapped) {
            return std::unexpected(swapped.error());
        }
        if (*swapped) {
            swapped_as_user_ = true;
            if (exists_at(aside)) {
                aside_ = aside;
            }
            return {};
        }
    }
    if (!tools_.ask_for_rights) {
        return std::unexpected(support::needs_rights_error("replace " + bundle.string()));
    }
    // The whole swap as one command: one dialog, and the old bundle stays until the new one is in.
    // Root copies the staged tree first, wherever it lies, and swaps in its own copy.
    const fs::path copy =
        free_name(place_, leftover_prefix(entry_, staging_mark), staging_suffix_length, letters_and_digits);
    const auto [owner, group] = bundle_owner(bundle);
    return swap_as_administrator({staged_, bundle, aside, copy, owner, group});
}

void Stage::undo_bundle()
{
    if (!swapped_as_user_) {
        return;
    }
    swapped_as_user_ = false;
    const fs::path bundle = place_ / entry_;
    // The new bundle goes back where it was staged, then the old one returns.
    if (const auto error = rename_as_user(bundle, staged_, tools_)) {
        logger()->error("cannot move {} back: {}", bundle.string(), error.message());
        return;
    }
    if (!aside_) {
        return;
    }
    if (const auto error = rename_as_user(*aside_, bundle, tools_)) {
        logger()->error("failed to put old bundle {} back: {}", aside_->string(), error.message());
        return;
    }
    aside_.reset();
}

support::Result<void> Stage::merge_component_in()
{
    const auto plan = plan_swap(staged_, place_, entry_);
    if (auto written = support::write_file_atomically(folder_.path() / plan_file, encode_plan(plan)); !written) {
        return written;
    }
    if (exists_at(place_ / entry_)) {
        logger()->debug("removing old component dir: {}", entry_);
    }
    const fs::path aside = set_aside_in(folder_.path());
    for (const auto& move : plan) {
        const fs::path target = place_ / move.relative;
        std::error_code error;
        if (exists_at(target)) {
            error = move_entry(target, aside / move.relative);
        }
        if (!error && move.has_new) {
            error = move_entry(staged_ / move.relative, target);
        }
        if (error) {
            undo();
            return support::fail("cannot put {} in place: {}", target.string(), error.message());
        }
    }
    return {};
}

void undo_component_swap(const fs::path& staging, const fs::path& component_dir)
{
    const auto plan = read_plan(staging);
    if (!plan) {
        return;
    }
    for (auto move = plan->rbegin(); move != plan->rend(); ++move) {
        const fs::path target = component_dir / move->relative;
        const fs::path unpacked = unpacked_in(staging) / move->relative;
        const fs::path aside = set_aside_in(staging) / move->relative;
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

void mend_bundle_leftovers(const fs::path& bundle, const fs::path& cache_dir, const InstallTools& tools)
{
    const unsigned user = tools.user.value_or(::geteuid());
    const fs::path apps_dir = bundle.parent_path();
    const std::string entry = bundle.filename().string();
    const auto is_staging = [&entry](std::string_view name) { return is_staging_of(name, entry); };
    for (const auto& folder : {apps_dir, cache_dir}) {
        for (const auto& staging : entries_named(folder, is_staging)) {
            if (owner_of(staging) == user) {
                remove_leftover(staging);
            } else {
                logger()->info("left {}: it is not this user's", staging.string());
            }
        }
    }
    std::vector<fs::path> asides;
    for (auto& aside : entries_named(apps_dir, [&entry](std::string_view name) { return is_aside_of(name, entry); })) {
        // Root's are what an interrupted privileged step set aside; anyone else's are theirs alone.
        if (const unsigned owner = owner_of(aside); owner == user || owner == 0) {
            asides.push_back(std::move(aside));
        } else {
            logger()->info("left {}: it is not this user's", aside.string());
        }
    }
    if (!asides.empty() && !exists_at(bundle)) {
        // Set aside last is the one that was in place last.
        const auto newest = std::ranges::max_element(asides, {}, changed_at);
        restore_aside(*newest, bundle, tools);
        asides.erase(newest);
    }
    for (const auto& aside : asides) {
        if (owner_of(aside) == user) {
            remove_leftover(aside);
        }
    }
}

void mend_component_leftovers(const fs::path& component_dir, const InstallTools& tools)
{
    const unsigned user = tools.user.value_or(::geteuid());
    for (const auto& staging : entries_named(component_dir, is_component_staging)) {
        if (owner_of(staging) != user) {
            logger()->info("left {}: it is not this user's", staging.string());
            continue;
        }
        // Its swap, if any, was undone by the journal or belongs to a completed installation; what
        // it set aside is the replaced release's, and a half-removed folder must not bring it back.
        std::error_code error;
        fs::remove_all(staging, error);
        if (error) {
            logger()->error("cannot remove {}: {}", staging.string(), error.message());
        }
    }
}

} // namespace installer
