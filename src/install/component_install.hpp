// Installing the optional components: unpacking each downloaded archive into the component folder,
// and writing the manifest "componments.json" that lists them. Blocking; runs in the pipeline's
// task. Failures are values carrying the message the page shows.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "install/events.hpp"
#include "install/local_component.hpp"
#include "support/error.hpp"
#include "util/staging_folder.hpp"

namespace installer {

// The manifest's file name inside the product data folder.
inline constexpr std::string_view components_manifest_name = "componments.json";

// One component unpacked into a hidden staging folder inside the component folder, not yet in
// place. The staging folder, and with it what the swap set aside, goes with this object, so it
// lives until the installation has ended one way or the other.
class ComponentStage {
public:
    // Unpacks the record's archive. Fails for a role that is not one plain name, an archive that
    // is missing or cannot be unpacked (a full disk says so); nothing installed is touched.
    [[nodiscard]] static support::Result<ComponentStage> create(const LocalComponent& component,
                                                                const std::filesystem::path& component_dir);

    [[nodiscard]] const LocalComponent& component() const { return component_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

    // Renames the component into place: its role's own entry (and for node_modules the .asar)
    // whole, every other entry merged file by file, what each replaces set aside in the staging
    // folder. The plan of renames is written there first. A rename that fails undoes the others.
    [[nodiscard]] support::Result<void> swap_in();

    // Puts the component folder back as it was before swap_in.
    void undo();

    // The downloaded archive goes once the whole installation is in place.
    void remove_archive() const;

private:
    ComponentStage(util::StagingFolder folder, LocalComponent component, std::filesystem::path component_dir);
    [[nodiscard]] std::filesystem::path unpacked() const;

    util::StagingFolder folder_;
    LocalComponent component_;
    std::filesystem::path component_dir_;
};

// Undoes the swap recorded in the staging folder `staging`, whole or cut off half-way: every entry
// that moved in goes back into the staging folder, and what it replaced returns. Nothing happens
// without a plan. The same step serves a failed run and one a crash cut off.
void undo_component_swap(const std::filesystem::path& staging, const std::filesystem::path& component_dir);

// Staging folders that an interrupted run left in `component_dir` go, with what they hold: a swap
// cut off half-way is undone from the journal before this runs (mend_interrupted_replacement).
void mend_interrupted_installs(const std::filesystem::path& component_dir);

// Unpacks every record in order, sending an Installing event per record with progress on a 0-90
// scale. Stops at the first failure. What an interrupted run left is mended before, by the caller.
[[nodiscard]] support::Result<std::vector<ComponentStage>> stage_components(
    const std::vector<LocalComponent>& components, const std::filesystem::path& component_dir, EventSink& app);

// Swaps every stage in, in order; when one fails, those already in are undone, last first.
[[nodiscard]] support::Result<void> swap_components(std::vector<ComponentStage>& stages);

// mend_interrupted_installs, stage_components, swap_components and the archives removed: the
// components alone, for callers that replace nothing else in the same step.
[[nodiscard]] support::Result<void> install_components(const std::vector<LocalComponent>& components,
                                                       const std::filesystem::path& component_dir, EventSink& app);

// Writes one compact JSON object, role -> record with its installed location as path, into a new
// file renamed over the old one. Fails with the file system's error, leaving the old file.
[[nodiscard]] support::Result<void> write_components_json(const std::filesystem::path& manifest,
                                                          const std::filesystem::path& component_dir,
                                                          const std::vector<LocalComponent>& components);

} // namespace installer
