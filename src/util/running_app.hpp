// Finding the installed app among this user's processes, and asking it to quit the way the system
// asks an app to quit, before its bundle is replaced. One source file per system; any thread.
// Nothing here fails loudly: a process that cannot be read is not this user's app.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "support/error.hpp"

namespace util {

// The processes of this user whose executable lies inside `bundle` (Linux: /proc/*/exe; macOS: each
// process's path). Empty when none runs or the bundle is not there.
[[nodiscard]] std::vector<pid_t> running_processes(const std::filesystem::path& bundle);

// Asks the app to quit as a person quitting it would (macOS: the quit Apple Event through
// osascript; Linux: SIGTERM to each of `processes`). It may save its work, ask, or refuse.
[[nodiscard]] support::Result<void> ask_to_quit(const std::filesystem::path& bundle,
                                                const std::vector<pid_t>& processes);

// Ends the processes at once (SIGKILL): only when an administrator's policy says so.
void force_quit(const std::vector<pid_t>& processes);

} // namespace util
