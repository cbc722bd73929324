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

namespace installer {

// The manifest's file name inside the product data folder.
inline constexpr std::string_view components_manifest_name = "componments.json";

// Unpacks each record's archive into a hidden staging folder inside `component_dir`, then swaps
// what it holds into place by renames (replacing what an earlier run left under its role) and
// deletes the archive, sending an Installing event per record with progress on a 0-90 scale.
// Stops at the first failure, which leaves that record's installed component as it was; the records
// after it are left alone. Staging folders of an interrupted run are mended first.
[[nodiscard]] support::Result<void> install_components(const std::vector<LocalComponent>& components,
                                                       const std::filesystem::path& component_dir, EventSink& app);

// Writes one compact JSON object, role -> record with its installed location as path, into a new
// file renamed over the old one. Fails with the file system's error, leaving the old file.
[[nodiscard]] support::Result<void> write_components_json(const std::filesystem::path& manifest,
                                                          const std::filesystem::path& component_dir,
                                                          const std::vector<LocalComponent>& components);

} // namespace installer
