// The installation logs under the installer's own name, "[online_installer][INFO] ...", which
// readers of the log and the tests look for.
#pragma once

#include <string_view>

namespace installer {

inline constexpr std::string_view log_target = "online_installer";

} // namespace installer
