// Installing the optional components: unpacking each downloaded archive into its stage in the
// component folder (stage.hpp), and writing the manifest "componments.json" that lists them.
// Blocking; runs in the pipeline's task. Failures are values carrying the message the page shows.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "install/events.hpp"
#include "install/local_component.hpp"
#include "install/stage.hpp"
#include "support/error.hpp"

namespace installer {

// The manifest's file name inside the product data folder.
inline constexpr std::string_view components_manifest_name = "componments.json";

// Unpacks the record's archive into a new stage in `component_dir`. Fails for a role that is not one
// plain name, an archive that is missing or cannot be unpacked (a full disk says so); nothing
// installed is touched.
[[nodiscard]] support::Result<Stage> stage_component(const LocalComponent& component,
                                                     const std::filesystem::path& component_dir);

// Unpacks every record in order, sending an Installing event per record with progress on a 0-90
// scale. Stops at the first failure. What an interrupted run left is mended before, by the caller.
[[nodiscard]] support::Result<std::vector<Stage>> stage_components(const std::vector<LocalComponent>& components,
                                                                   const std::filesystem::path& component_dir,
                                                                   EventSink& app);

// Swaps every stage in, in order; when one fails, those already in are undone, last first.
[[nodiscard]] support::Result<void> swap_components(std::vector<Stage>& stages);

// The components' leftovers mended, stage_components, swap_components, what they replaced and their
// archives removed: the components alone, for callers that replace nothing else in the same step.
[[nodiscard]] support::Result<void> install_components(const std::vector<LocalComponent>& components,
                                                       const std::filesystem::path& component_dir, EventSink& app);

// Writes one compact JSON object, role -> record with its installed location as path, into a new
// file renamed over the old one. Fails with the file system's error, leaving the old file.
[[nodiscard]] support::Result<void> write_components_json(const std::filesystem::path& manifest,
                                                          const std::filesystem::path& component_dir,
                                                          const std::vector<LocalComponent>& components);

} // namespace installer
