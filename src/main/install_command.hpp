// The body of the page's install command. Runs on a worker task and returns when the run has
// ended; the outcome travels only in the install_finished event sent through `app`.
#pragma once

#include <optional>
#include <string>

#include "install/app_info.hpp"
#include "install/events.hpp"
#include "install/run.hpp"
#include "main/run_setup.hpp"
#include "support/error.hpp"

namespace installer {

void install(EventSink& app, const RunSetup& setup, AppInfo arguments);

enum class RunMode { window, silent };

// One installation: the report configuration fetched beside it (unless the policy forbids
// reports), the installation lock held while it runs, a failure logged and reported, and the
// run's outcome report sent (unless the policy or the build has none).
[[nodiscard]] support::Result<void> run_installation(EventSink& app, const Run& run, RunMode mode = RunMode::window);

// Opens the bundle `run` installed, as both ways of running do after success when asked to. Never
// as root: the app would run with every right on the machine. Gives why it was not opened, if not.
std::optional<std::string> open_installed(const Run& run);

} // namespace installer
