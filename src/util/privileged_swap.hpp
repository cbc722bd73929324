// The bundle swap run with administrator rights, when the user's own rights do not allow it: one
// fixed shell script that gets every path as a positional argument, so no path is ever read as
// shell text. Any thread; blocks while the authorisation dialog is open and the script runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace util {

struct PrivilegedSwap {
    std::filesystem::path staged; // the checked new bundle, or the old bundle to put back
    std::filesystem::path target; // where it goes; the old bundle there, if any, is replaced
    std::filesystem::path aside;  // a free name beside `target` where the old bundle waits
    // A free name beside `target` where root copies `staged` first, keeping symbolic links and
    // modes but not owners; the copy is what is checked and swapped in. Absent: `staged` is an old
    // bundle set aside, which goes back to `target` only while nothing is there.
    std::optional<std::filesystem::path> copy;
    // The owner and group the new bundle gets: those of the bundle it replaces, else root and the
    // system's administrators (admin_group_id).
    unsigned owner = 0;
    unsigned group = 0;
};

// The script. Swap: root's copy, checked to be a bundle, given `owner`:`group` without write rights
// for group and others; then old aside, new in place, old removed. Restore (no copy): the aside
// bundle back, never over something in place. A failed step puts the old bundle back and removes
// the copy, and the script exits 1 with a line on standard error.
[[nodiscard]] const std::string& privileged_swap_script();

// The script's positional arguments: staged, target, aside, copy (empty when none), owner, group.
[[nodiscard]] std::vector<std::string> privileged_swap_arguments(const PrivilegedSwap& swap);

// The swap through osascript's authorisation dialog, each argument quoted for the privileged shell.
// Gives the script's output, or its standard error (or the dialog's refusal) as the error.
[[nodiscard]] support::Result<std::string> swap_with_gui_sudo(const PrivilegedSwap& swap);

} // namespace util
