// Replacing the application bundle without ever leaving a broken one: the product archive is
// unpacked into the bundle's stage (stage.hpp), checked, and swapped in by renames. Runs in the
// install task and blocks it (7z, the authorisation dialog); any failure leaves the old bundle in
// place.
#pragma once

#include <filesystem>
#include <string>

#include "install/stage.hpp"
#include "support/error.hpp"

namespace installer {

// Unpacks `archive` for `<name>.app` in `apps_dir`: beside the bundle when the user may write there,
// else in `cache_dir`. Fails when the archive's top level is anything but that one bundle, or when
// 7z fails (a full disk says so). Touches nothing the user has.
[[nodiscard]] support::Result<Stage> stage_bundle(const std::filesystem::path& archive,
                                                  const std::filesystem::path& apps_dir, const std::string& name,
                                                  const std::filesystem::path& cache_dir,
                                                  const InstallTools& tools = {});

// The checks stage_bundle makes of what it unpacked: `<name>.app` alone, a folder with Contents.
[[nodiscard]] support::Result<void> check_staged_bundle(const Stage& stage, const std::string& name);

// stage_bundle, then the stage swapped in and the old bundle removed.
[[nodiscard]] support::Result<void> replace_bundle(const std::filesystem::path& archive,
                                                   const std::filesystem::path& apps_dir, const std::string& name,
                                                   const std::filesystem::path& cache_dir,
                                                   const InstallTools& tools = {});

} // namespace installer
