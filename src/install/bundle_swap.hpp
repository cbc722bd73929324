// Replacing the application bundle without ever leaving a broken one: the product archive is
// unpacked into a hidden staging folder, checked, and swapped in by renames. Runs in the install
// task and blocks it (7z, the authorisation dialog); any failure leaves the old bundle in place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "support/error.hpp"
#include "util/staging_folder.hpp"

namespace installer {

// What the bundle step runs on the machine. The defaults are the real ones; tests replace a part to
// reach the paths a root-run test machine never takes by itself.
struct InstallTools {
    // The 7z program that unpacks the product archive; absent: the one beside the executable.
    std::optional<std::filesystem::path> seven_zip;
    // Whether the user's own rights let them add, rename and remove entries of `folder`; absent:
    // access(2) for writing and searching.
    std::function<bool(const std::filesystem::path& folder)> may_write;
    // Renames in the applications folder with the user's own rights; absent: a plain rename.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // The user the installation runs for; absent: the process's effective user.
    std::optional<unsigned> user;
    // Whether a step may ask for administrator rights through the system's dialog; a silent run
    // may not, and fails with the needs-rights error instead.
    bool ask_for_rights = true;
};

// Puts right what an interrupted run left beside the bundle `<name>.app` in `apps_dir` and in
// `cache_dir`: an old bundle set aside goes back when no bundle is in place and is removed
// otherwise; staging folders are removed. Entries are recognised by the exact names this module
// gives them, and only the user's own are touched; of root's, made by an interrupted privileged
// step, an old bundle goes back (never over a bundle in place) and the rest is left. Another
// user's are never touched. A leftover that cannot be mended is logged and left.
void mend_bundle_leftovers(const std::filesystem::path& apps_dir, const std::string& name,
                           const std::filesystem::path& cache_dir, const InstallTools& tools = {});

// The product archive unpacked and checked, not yet in place. Its staging folder goes with it.
class BundleStage {
public:
    BundleStage(util::StagingFolder staging, std::filesystem::path staged, bool beside)
        : staging_(std::move(staging)), staged_(std::move(staged)), beside_(beside)
    {
    }
    // The unpacked `<name>.app`.
    [[nodiscard]] const std::filesystem::path& staged() const { return staged_; }
    // Whether it lies beside the bundle, where the user's own renames can swap it in.
    [[nodiscard]] bool beside() const { return beside_; }

private:
    util::StagingFolder staging_;
    std::filesystem::path staged_;
    bool beside_;
};

// Unpacks `archive` for `<name>.app` in `apps_dir`: beside the bundle when the user may write there,
// else in `cache_dir`. Fails when the archive's top level is anything but that one bundle, or when
// 7z fails (a full disk says so). Touches nothing the user has.
[[nodiscard]] support::Result<BundleStage> stage_bundle(const std::filesystem::path& archive,
                                                        const std::filesystem::path& apps_dir, const std::string& name,
                                                        const std::filesystem::path& cache_dir,
                                                        const InstallTools& tools = {});

// An empty staging folder for `<name>.app` where stage_bundle would unpack it; the caller builds
// the bundle at the stage's staged() path and checks it with check_staged_bundle.
[[nodiscard]] support::Result<BundleStage> begin_bundle_stage(const std::filesystem::path& apps_dir,
                                                              const std::string& name,
                                                              const std::filesystem::path& cache_dir,
                                                              const InstallTools& tools = {});

// The checks stage_bundle makes of what it unpacked: `<name>.app` alone, a folder with Contents.
[[nodiscard]] support::Result<void> check_staged_bundle(const BundleStage& stage, const std::string& name);

// Puts the staged bundle in place of `<name>.app`, with the user's own rights or through the
// authorisation dialog. Succeeds only once the new, complete bundle is in place; otherwise the old
// one is where it was.
[[nodiscard]] support::Result<void> swap_bundle(const BundleStage& stage, const std::filesystem::path& apps_dir,
                                                const std::string& name, const InstallTools& tools = {});

// stage_bundle, then swap_bundle.
[[nodiscard]] support::Result<void> replace_bundle(const std::filesystem::path& archive,
                                                   const std::filesystem::path& apps_dir, const std::string& name,
                                                   const std::filesystem::path& cache_dir,
                                                   const InstallTools& tools = {});

} // namespace installer
