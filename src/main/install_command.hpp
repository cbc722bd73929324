// The body of the page's install command. Runs on a worker task and returns when the run has
// ended; the outcome travels only in the install_finished event sent through `app`.
#pragma once

#include "install/app_info.hpp"
#include "install/bundle_swap.hpp"
#include "install/events.hpp"
#include "support/error.hpp"

namespace installer {

void install(EventSink& app, AppInfo arguments);

// The installation as both ways of running share it: the feed URL override and the policy's feed
// applied to `info`.
[[nodiscard]] AppInfo effective_app_info(AppInfo info);

// One installation: the report configuration fetched beside it (unless the policy forbids
// reports), the installation lock held while it runs, and a failure logged and reported.
[[nodiscard]] support::Result<void> run_installation(EventSink& app, const AppInfo& info, const InstallTools& tools);

// Opens the bundle `info` installed, as both ways of running do after success when asked to.
void open_installed(const AppInfo& info);

} // namespace installer
