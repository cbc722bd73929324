// Shell command lines run with administrator rights through the system's authorisation dialog
// (osascript's `do shell script ... with administrator privileges`). Any thread; blocks while the
// dialog is open and the command runs. Every outcome is a value: output, or an error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace util {

// Runs "<command> <arguments joined by single spaces>" with administrator rights. The texts go
// into an AppleScript string verbatim, so a double quote or backslash meant for the privileged
// shell must come escaped for that string (see quote_for_gui_sudo); a single quote needs nothing.
// Gives the command's standard output, or its standard error (possibly empty) as the error.
[[nodiscard]] support::Result<std::string> execute_command_with_gui_sudo(const std::string& command,
                                                                         const std::vector<std::string>& arguments);

// A privileged program's run as its callers see it: standard output on exit status 0, else standard
// error, both as UTF-8 text; "Failed to execute command: <system text>" when it could not start.
[[nodiscard]] support::Result<std::string> command_outcome(const support::Result<support::ProcessOutput>& run);

// One literal word for the privileged shell, whatever `text` holds: wrapped in double quotes, with
// `"`, `\`, `$` and the backquote escaped for that shell, and the result escaped for the AppleScript
// string that carries it.
[[nodiscard]] std::string quote_for_gui_sudo(std::string_view text);

} // namespace util
