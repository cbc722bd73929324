// The body of the page's install command. Runs on a worker task and returns when the run has
// ended; the outcome travels only in the install_finished event sent through `app`.
#pragma once

#include "install/app_info.hpp"
#include "install/events.hpp"

namespace installer {

void install(EventSink& app, AppInfo arguments);

} // namespace installer
