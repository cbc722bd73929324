// Whether the installed app is still the release it was installed as: every path of the bundle
// against the kept tree manifest (type, mode, size, link target, content), nothing extra. Blocking;
// the contents are read once, on every core. Only a description that cannot be had or trusted is
// an Error; whatever differs is the answer, not a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/installed_release.hpp"
#include "install/run.hpp"
#include "parser/tree_manifest.hpp"
#include "support/error.hpp"

namespace installer {

struct TreeDifference {
    std::string path; // relative to the bundle, "/"-separated; "." for the bundle itself
    std::string what; // for people: "missing", "has mode 644, not 755", ...

    friend bool operator==(const TreeDifference&, const TreeDifference&) = default;
};

struct TreeCheck {
    // In manifest order, then what the release does not hold; below a missing or extra folder only
    // the folder itself.
    std::vector<TreeDifference> differences;
    std::uint64_t files = 0; // contents read
    std::uint64_t bytes = 0;

    [[nodiscard]] bool whole() const { return differences.empty(); }
};

// Checks the bundle at `bundle` against `manifest`.
[[nodiscard]] TreeCheck check_installed_tree(const std::filesystem::path& bundle, const parser::TreeManifest& manifest);

struct InstalledCheck {
    InstalledRelease release;
    TreeCheck tree;
};

// Loads the run's kept description through the run's feed trust (fetching and keeping the tree
// manifest its signed feed names when the archive was installed) and checks the bundle against it.
[[nodiscard]] support::Result<InstalledCheck> verify_installed(const Run& run);

} // namespace installer
