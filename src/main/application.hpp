// The installer's start-up: the log, the windows, the command dispatcher and the hooks, then the
// shell's event loop until quit_app ends the process. Main thread; never returns.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "main/commands.hpp"
#include "main/run_setup.hpp"
#include "shell/assets.hpp"

namespace installer {

// What an install call in the window runs: the real installation, or a test's script.
using WindowInstall = std::function<void(EventSink&, const RunSetup&, AppInfo)>;

// Ends the process with the run's status; a shell that cannot start or run gives a message on
// standard error ("error while running application: ...") and status 1. `setup` gets the
// window's sign-in at proxies, and each install call runs `install` with it.
[[noreturn]] void run_application(std::span<const std::string> arguments, std::span<const shell::Asset> page,
                                  RunSetup setup, WindowInstall install);

} // namespace installer
