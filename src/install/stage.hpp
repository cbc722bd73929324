// Putting something new in place without ever leaving it half replaced: the bundle and each
// component are built in a hidden staging folder, checked, and only then renamed into place, what
// they replace set aside until the whole installation is in, so that a later failure can undo them.
// Blocking, on the install task: the bundle's swap may wait for the authorisation dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "install/local_component.hpp"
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

// One staged swap, of the bundle or of a component. What it leaves on disk is named after the entry
// it replaces: ".<entry>.staging-" and six letters or digits for its staging folder, ".<entry>.old-"
// and 8 hex digits for the entry set aside beside it. The staging folder, and with it whatever is
// still set aside in it, goes with this object, so it lives until the installation has ended one
// way or the other.
class Stage {
public:
    // The hidden staging folder.
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
    // Where the new content is put before the swap: `<name>.app` inside folder() for the bundle, the
    // folder the archive is unpacked into for a component.
    [[nodiscard]] const std::filesystem::path& staged() const { return staged_; }
    // The component's record; absent for the bundle.
    [[nodiscard]] const std::optional<LocalComponent>& component() const { return component_; }

    // Puts the staged content in place. The bundle is replaced whole: by the user's own renames, the
    // old one set aside beside it, or, where their rights do not allow that, as one privileged
    // command that also removes the old one. A component replaces its role's own entry whole (for
    // node_modules the .asar too) and merges every other entry of its archive into the component
    // folder file by file, what each replaces set aside in folder(); the plan of renames is written
    // there first, so that a crash can be undone. Succeeds only once all of it is in place;
    // otherwise what was there is back.
    [[nodiscard]] support::Result<void> swap_in();

    // Puts back what swap_in replaced, while it is still set aside. A privileged swap of the bundle
    // has removed the old one already: the bundle is swapped last for that reason.
    void undo();

    // What swap_in set aside goes: the installation is complete. The next run removes what a
    // failure here leaves.
    void remove_replaced();

    // A component's downloaded archive goes once the whole installation is in place.
    void remove_archive() const;

private:
    enum class Kind { bundle, component };

    Stage(Kind kind, util::StagingFolder folder, std::filesystem::path place, std::string entry,
          std::filesystem::path staged, bool beside);

    [[nodiscard]] support::Result<void> swap_bundle_in();
    [[nodiscard]] support::Result<void> merge_component_in();
    void undo_bundle();

    friend support::Result<Stage> begin_bundle_stage(const std::filesystem::path& apps_dir, const std::string& name,
                                                     const std::filesystem::path& cache_dir, const InstallTools& tools);
    friend support::Result<Stage> begin_component_stage(const LocalComponent& component,
                                                        const std::filesystem::path& component_dir);

    Kind kind_;
    util::StagingFolder folder_;
    // The folder whose entry the stage replaces (the applications or the component folder), and
    // that entry's name.
    std::filesystem::path place_;
    std::string entry_;
    std::filesystem::path staged_;
    // Whether folder() lies beside what it replaces, where the user's own renames can swap it in.
    bool beside_;
    InstallTools tools_;
    std::optional<LocalComponent> component_;
    // The old bundle, set aside by the user's own swap until remove_replaced or undo.
    std::optional<std::filesystem::path> aside_;
    bool swapped_as_user_ = false;
};

// An empty stage for `<name>.app` in `apps_dir` (made if missing): beside the bundle when the user
// may write there, else in `cache_dir`. The caller builds the bundle at the stage's staged() path.
[[nodiscard]] support::Result<Stage> begin_bundle_stage(const std::filesystem::path& apps_dir, const std::string& name,
                                                        const std::filesystem::path& cache_dir,
                                                        const InstallTools& tools = {});

// An empty stage for `component` in `component_dir`; the caller unpacks its archive into staged().
// Fails for a role that is not one plain name: it becomes a name inside the component folder.
[[nodiscard]] support::Result<Stage> begin_component_stage(const LocalComponent& component,
                                                           const std::filesystem::path& component_dir);

// Undoes the component swap recorded in the staging folder `staging`, whole or cut off half-way:
// every entry that moved in goes back into the staging folder, and what it replaced returns.
// Nothing happens without a plan. The same step serves a failed run and one a crash cut off.
void undo_component_swap(const std::filesystem::path& staging, const std::filesystem::path& component_dir);

// The parts of the mend at start, which mend_interrupted_replacement (transaction.hpp) runs around
// the journal. What the stages of a run that was cut off left, found by the names stages give them
// and by the one earlier versions gave a component's staging folder (".componment-staging-" and six
// letters or digits). Only the user's own are touched; of root's, made by an interrupted privileged
// swap, an old bundle set aside goes back (never over one in place) and the rest is left; another
// user's are never touched. A leftover that cannot be mended is logged and left.
//
// Of the bundle `bundle`: staging folders beside it and in `cache_dir` go; an old bundle set aside
// goes back when none is in place (the newest), and the user's others go.
void mend_bundle_leftovers(const std::filesystem::path& bundle, const std::filesystem::path& cache_dir,
                           const InstallTools& tools = {});

// Of the components in `component_dir`: staging folders go, with what they set aside, which is the
// replaced release's. A swap one of them cut off must have been undone from the journal before.
void mend_component_leftovers(const std::filesystem::path& component_dir, const InstallTools& tools = {});

} // namespace installer
