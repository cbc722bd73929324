// The name the system utilities' lines carry in the log, as in "[online_installer::util][INFO]
// ..."; readers of the log and the tests find them by it.
#pragma once

#include <string_view>

namespace util {

inline constexpr std::string_view log_target = "online_installer::util";

} // namespace util
