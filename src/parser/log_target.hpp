// The name the feed reader's lines carry in the log, as in "[online_installer::parser][INFO] ...";
// readers of the log and the tests find them by it.
#pragma once

#include <string_view>

namespace parser {

inline constexpr std::string_view log_target = "online_installer::parser";

} // namespace parser
