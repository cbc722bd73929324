// The name the installer's own lines carry in the log, as in "[online_installer][INFO] ...";
// readers of the log and the tests find them by it.
#pragma once

#include <string_view>

namespace installer {

inline constexpr std::string_view log_target = "online_installer";

} // namespace installer
