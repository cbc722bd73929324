// The hidden tracking window and the app info file: bodies of post_state_to_tracer and
// write_extra_app_info. Main thread. Neither fails the call: problems are logged at most.
#pragma once

#include <string>
#include <string_view>

#include "main/commands.hpp"

namespace installer {

inline constexpr std::string_view app_extra_info_file = "app-extra-info.json";

// The one statement that replaces the tracking page's location with `url`, kept a string literal.
[[nodiscard]] std::string tracer_script(std::string_view url);

void post_state_to_tracer(CommandHost& host, std::string_view url);

// Stores `info` as the whole of app-extra-info.json in the product data folder of `name`.
void write_extra_app_info(const std::string& name, std::string_view info);

} // namespace installer
