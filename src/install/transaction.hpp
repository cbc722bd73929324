// Replacing what the user has as one step: every staged component, the manifest and the bundle
// either all take the place of the old ones or none does. A journal written before the first swap
// lets the next start finish or undo a step that a crash cut off. Blocking; the pipeline's task.
#pragma once

#include <filesystem>
#include <vector>

#include "install/stage.hpp"
#include "support/error.hpp"

namespace installer {

struct ReplacedPlaces {
    // The product data folder: the journal and the manifest live there.
    std::filesystem::path data_dir;
    // Where the components are installed, inside the data folder.
    std::filesystem::path component_dir;
    // The manifest, "componments.json" in the data folder.
    std::filesystem::path manifest;
    // The installed bundle, `<name>.app` in the applications folder.
    std::filesystem::path bundle;
};

// Swaps in every component stage, then writes the manifest listing their components, then swaps
// the bundle, the step most likely to fail (a refused dialog) and the one a privileged swap cannot
// undo, last. When any of them fails, the components and the manifest are put back as they were and
// that failure is returned; the bundle's stage leaves the old bundle itself. Once all are in, what
// the stages set aside goes.
[[nodiscard]] support::Result<void> replace_all(const ReplacedPlaces& places, std::vector<Stage>& components,
                                                Stage& bundle);

// Run at start, before anything is staged, with `cache_dir` where the bundle may have been staged:
// mends everything an interrupted run left. An old bundle set aside goes back when none is in place;
// a step cut off before its new bundle was in place is undone (components and manifest as before
// it), one cut off after is finished; then the stages' leftovers go (see mend_bundle_leftovers and
// mend_component_leftovers for what is recognised and whose), and so do the user's writes of the
// manifest or the journal that were cut off before their rename.
void mend_interrupted_replacement(const ReplacedPlaces& places, const std::filesystem::path& cache_dir,
                                  const InstallTools& tools = {});

} // namespace installer
