// Named loggers that share one set of outputs. A module asks for its logger by target name at any
// time; configure() decides once, at start-up, where lines go and which levels pass. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

namespace support::log {

// The logger for a target such as "online_installer::parser", created on first use. Each module
// names its own target in its own header (parser/log_target.hpp, support::http::log_target).
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the outputs of every logger, now and later, and sets the level filter for all of them.
void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// The line layout: "[2024-05-01][08:15:42][target][INFO] message", date and time in UTC, the
// message passed through redact_credentials.
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_line_formatter();

// The text with the user name and password of every URL in it replaced by "***":
// "http://user:secret@proxy:3128" becomes "http://***@proxy:3128". A proxy value without a scheme,
// "user:secret@proxy:3128" or "user@proxy:3128", becomes "***@proxy:3128"; an e-mail address stays.
[[nodiscard]] std::string redact_credentials(std::string_view text);

} // namespace support::log
