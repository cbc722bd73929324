// The name the bug report's lines carry in the log, as in "[online_installer::report][INFO] ...";
// readers of the log and the tests find them by it.
#pragma once

#include <string_view>

namespace report {

inline constexpr std::string_view log_target = "online_installer::report";

} // namespace report
