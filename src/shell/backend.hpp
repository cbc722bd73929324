// Picks the toolkit back-end for this system under the one name shell::Backend, whose *_impl
// members App forwards to after checking its input. Included only by the shell's own sources.
#pragma once

#if defined(__APPLE__)
#include "shell/cocoa/backend.hpp"
#else
#include "shell/gtk/backend.hpp"
#endif

namespace shell {

// How every back-end starts: the declared windows in order, then the set-up hook. The first
// failure ends it, and the back-end then closes what was opened and stops its loop.
[[nodiscard]] support::Result<void> open_declared_windows(Backend& backend);

} // namespace shell
