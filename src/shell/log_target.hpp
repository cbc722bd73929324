// The name the webview shell's lines carry in the log, as in "[shell][INFO] ..."; readers of the
// log and the tests find them by it.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view log_target = "shell";

} // namespace shell
