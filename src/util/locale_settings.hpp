// Language tags from POSIX locale settings ("fr_FR.UTF-8@euro" is fr-FR), which say what the user
// wants even where the C library has no such locale compiled. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace util {

// The settings in order of precedence (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); a LANGUAGE value is a
// colon-separated list. "C" and "POSIX" name no language; duplicates keep their first place.
[[nodiscard]] std::vector<std::string> languages_from_locale_settings(
    const std::vector<std::optional<std::string>>& settings);

} // namespace util
