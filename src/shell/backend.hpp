// Picks the toolkit back-end for this system under the one name shell::Backend, whose *_impl
// members App forwards to after checking its input. Included only by the shell's own sources.
#pragma once

#if defined(__APPLE__)
#include "shell/cocoa/backend.hpp"
#else
#include "shell/gtk/backend.hpp"
#endif
