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
    std::filesystem::path staged; // the checked new bundle
    std::filesystem::path target; // where it goes; the old bundle there, if any, is replaced
    std::filesystem::path aside;  // a free name beside `target` where the old bundle waits
    // A free name beside `target` to copy `staged` into first, when `staged` lies elsewhere (on
    // another volume, where a rename cannot reach); the copy keeps symbolic links and modes.
    std::optional<std::filesystem::path> copy;
};

// The script: copy when asked, old aside, new in place, old removed. A failed step puts the old
// bundle back and removes the copy, and the script exits 1 with a line on standard error.
[[nodiscard]] const std::string& privileged_swap_script();

// The script's positional arguments: staged, target, aside, copy (empty when none).
[[nodiscard]] std::vector<std::string> privileged_swap_arguments(const PrivilegedSwap& swap);

// The swap through osascript's authorisation dialog, each argument quoted for the privileged shell.
// Gives the script's output, or its standard error (or the dialog's refusal) as the error.
[[nodiscard]] support::Result<std::string> swap_with_gui_sudo(const PrivilegedSwap& swap);

} // namespace util
