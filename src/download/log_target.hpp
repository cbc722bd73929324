// The name the ranged download's lines carry in the log, as in "[online_installer::download][INFO]
// ..."; readers of the log and the tests find them by it.
#pragma once

#include <string_view>

namespace download {

inline constexpr std::string_view log_target = "online_installer::download";

} // namespace download
