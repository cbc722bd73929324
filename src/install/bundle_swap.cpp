/*
 * Turns a product archive into an installed application bundle. stage_bundle finds 7z, opens a
 * stage, unpacks into the folder that holds the staged bundle and checks the result;
 * replace_bundle then swaps the stage in and removes the old bundle. Each step returns early on
 * failure, so a bundle that did not unpack or pass the checks never reaches swap_in. The helpers
 * log the details of a 7z failure, while the returned error carries the short form for the caller.
 */
#include "install/bundle_swap.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "install/log_target.hpp"
#include "support/log.hpp"
#include "util/extract.hpp"
#include "util/staging_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using util::is_real_directory;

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

// An entry name as the user can read it: quoted, escaped, broken UTF-8 replaced.
std::string show_name(const std::string& name)
{
    // Without the replace handler, dump throws on invalid UTF-8, and the name comes from an
    // archive that may hold any bytes. A line break in a name shows as \n, so it cannot split the
    // message.
    return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

// `bundle` is not written here; it only names the place in the disk-full error, where the staging
// path would mean little to the user.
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
    // Success is decided by this verdict, which is given the staging folder as well as the run.
    // The exit status serves only the log and the error text.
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
    // Tested after the Mac extras are gone, so an archive with nothing but `__MACOSX` counts as
    // empty. It also ensures that names.front() below has an element to read.
    if (names.empty()) {
        return support::fail("the product archive is empty; expected {} at its top level", show_name(expected));
    }
    // The comparison is exact, letter case included: for `Foo.app`, both `foo.app` alone and
    // `Foo.app` beside a `README` are refused.
    if (names.size() != 1 || names.front() != expected) {
        // Sorted so that the message does not depend on the order in which the folder was listed.
        std::ranges::sort(names);
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < std::min(names.size(), names_shown); ++i) {
            shown.push_back(show_name(names[i]));
        }
        // With 13 names, 10 are shown and this adds " and 3 more"; with 10 or fewer it stays
        // empty.
        const std::string more =
            names.size() > names_shown ? fmt::format(" and {} more", names.size() - names_shown) : std::string();
        return support::fail("the product archive holds {}{} at its top level instead of {} alone",
                             fmt::join(shown, ", "), more, show_name(expected));
    }
    const fs::path bundle = staging / expected;
    // The name alone proves little: a plain file called `<name>.app` gets this far and is refused
    // here.
    if (!is_real_directory(bundle)) {
        return support::fail("{} in the product archive is not a folder", show_name(expected));
    }
    if (!is_real_directory(bundle / "Contents")) {
        return support::fail("{} in the product archive has no Contents folder", show_name(expected));
    }
    return {};
}

} // namespace

support::Result<void> check_staged_bundle(const Stage& stage, const std::string& name)
{
    // The check needs the folder around the staged bundle, since it must also see what the archive
    // put beside it.
    return check_unpacked(stage.staged().parent_path(), bundle_name(name));
}

support::Result<Stage> stage_bundle(const fs::path& archive, const fs::path& apps_dir, const std::string& name,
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
    // Only the parent is used here, as the staged bundle itself comes from the archive. 7z must
    // unpack into this same folder, because check_staged_bundle derives it from the stage in the
    // same way.
    const fs::path staging = stage->staged().parent_path();
    logger()->info("unpacking into {}", staging.string());
    if (auto unpacked = run_seven_zip(*seven_zip, archive, staging, apps_dir / bundle_name(name)); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    // On failure the caller gets the error and no Stage, so it has nothing it could swap in by
    // mistake.
    if (auto checked = check_staged_bundle(*stage, name); !checked) {
        return std::unexpected(checked.error());
    }
    return stage;
}

support::Result<void> replace_bundle(const fs::path& archive, const fs::path& apps_dir, const std::string& name,
                                     const fs::path& cache_dir, const InstallTools& tools)
{
    auto stage = stage_bundle(archive, apps_dir, name, cache_dir, tools);
    if (!stage) {
        return std::unexpected(stage.error());
    }
    // This must succeed before remove_replaced runs: until then the old bundle is the only one
    // installed, and an early return here leaves it alone.
    if (auto swapped = stage->swap_in(); !swapped) {
        return swapped;
    }
    stage->remove_replaced();
    return {};
}

} // namespace installer
