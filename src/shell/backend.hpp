// Picks the toolkit back-end for this system under the one name shell::Backend, whose *_impl
// members App forwards to after checking its input. Included only by the shell's own sources.
#pragma once

// Objective-C means the Cocoa back-end, also where its sources are only type-checked (Linux).
#if defined(__APPLE__) || defined(__OBJC__)
#include "shell/cocoa/backend.hpp"
#else
#include "shell/gtk/backend.hpp"
#endif

namespace shell {

// How every back-end starts, once: the declared windows in order, then the set-up hook. False
// when that failed; the failure is kept for run_impl to return, and the back-end then closes what
// was opened and stops its loop.
[[nodiscard]] bool start_once(Backend& backend);

} // namespace shell
