// The hidden tracking window and the app info file: bodies of post_state_to_tracer and
// write_extra_app_info. Main thread. Neither fails the call: problems are logged at most.
#pragma once

#include <string>
#include <string_view>

#include "main/command_host.hpp"

namespace installer {

inline constexpr std::string_view app_extra_info_file = "app-extra-info.json";

// The tracking window loads `url` as a navigation of its own rather than through a script in the
// page it shows: a script-started navigation is dropped when the page still loading commits first,
// so the second of two quick calls (Installing, then success) could be lost.
void post_state_to_tracer(CommandHost& host, std::string_view url);

// Stores `info` as the whole of app-extra-info.json in the product data folder of `name`.
void write_extra_app_info(const std::string& name, std::string_view info);

} // namespace installer
