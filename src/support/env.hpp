// Reading environment variables, each function named after the rule by which a value counts as set.
// Any thread, as std::getenv: safe while nothing calls setenv; reading never fails, a value either counts or not.
#pragma once

#include <optional>
#include <string>

namespace support::env {

// The value as it is, empty or not, whatever its bytes; absent only when the variable is not set.
[[nodiscard]] std::optional<std::string> raw(const char* name);

// The value when it is set and not empty; an empty value means "not set", as the shell's ${X:-} does.
[[nodiscard]] std::optional<std::string> non_empty(const char* name);

// The value when it is set and valid UTF-8 (empty counts); bytes that cannot be read as text count as
// not set, since they could only reach a URL or a log line garbled.
[[nodiscard]] std::optional<std::string> utf8(const char* name);

// utf8() of the first of two spellings of one variable that counts (HTTP_PROXY, then http_proxy).
[[nodiscard]] std::optional<std::string> utf8_either(const char* first, const char* second);

} // namespace support::env
