// Replacing what the user has as one step: every staged component, the manifest and the bundle
// either all take the place of the old ones or none does. A journal written before the first swap
// lets the next start finish or undo a step that a crash cut off. Blocking; the pipeline's task.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "install/component_install.hpp"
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

// Swaps in every stage, then writes the manifest, then swaps the bundle, the step most likely to
// fail (a refused dialog), last. When any of them fails, the components and the manifest are put
// back as they were and that failure is returned; the bundle step leaves the old bundle itself.
[[nodiscard]] support::Result<void> replace_all(const ReplacedPlaces& places, std::vector<ComponentStage>& stages,
                                                const std::function<support::Result<void>()>& write_manifest,
                                                const std::function<support::Result<void>()>& swap_bundle);

// Run at start, after the bundle's own leftovers are mended and before anything is staged: a step
// cut off before its new bundle was in place is undone (components and manifest as before it), one
// cut off after is finished. Then the staging folders left in the component folder go.
void mend_interrupted_replacement(const ReplacedPlaces& places);

} // namespace installer
