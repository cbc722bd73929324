// The installer's start-up: the log, the windows, the command dispatcher and the hooks, then the
// shell's event loop until quit_app ends the process. Main thread; never returns.
#pragma once

#include <span>
#include <string>

#include "main/commands.hpp"
#include "shell/assets.hpp"

namespace installer {

// Ends the process with the run's status; a shell that cannot start or run gives a message on
// standard error ("error while running application: ...") and status 1.
[[noreturn]] void run_application(std::span<const std::string> arguments, std::span<const shell::Asset> page,
                                  InstallBody install);

} // namespace installer
