// The installation without a window, for management tools: no display, no toolkit, never a dialog.
// Progress on standard error, one JSON result line last on standard output, an exit status per
// class of outcome (main/command_line.hpp).
#pragma once

#include <span>
#include <string>

#include "main/command_line.hpp"

namespace installer {

// Runs one installation of this build's product and ends the process with its exit status.
[[noreturn]] void run_silent(const CommandLine& line, std::span<const std::string> arguments);

} // namespace installer
