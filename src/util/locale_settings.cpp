/*
 * Turns locale settings into language tags, in order of preference. Each name, including each part
 * of the colon-separated first setting, passes through tag_of, which cuts and checks it; the
 * result is appended unless the list already holds it.
 */
#include "util/locale_settings.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace util {
namespace {

// "fr_FR.UTF-8@euro" -> "fr-FR"; nothing for "C", "POSIX" or a name that is no language.
std::optional<std::string> tag_of(std::string_view locale)
{
    // Cut before the comparison, so "C.UTF-8" becomes "C" and is dropped too. Without either mark
    // the whole name stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return std::nullopt;
    }
    std::string tag(locale);
    std::ranges::replace(tag, '_', '-');
    const bool valid = std::ranges::all_of(
        tag, [](char c) { return support::ascii::is_alphanumeric(static_cast<unsigned char>(c)) || c == '-'; });
    // front() needs a character; empty names have already returned above.
    if (!valid || !support::ascii::is_alpha(static_cast<unsigned char>(tag.front()))) {
        return std::nullopt;
    }
    return tag;
}

} // namespace

std::vector<std::string> languages_from_locale_settings(const std::vector<std::optional<std::string>>& settings)
{
    std::vector<std::string> languages;
    const auto add = [&languages](std::string_view locale) {
        if (auto tag = tag_of(locale); tag && std::ranges::find(languages, *tag) == languages.end()) {
            languages.push_back(std::move(*tag));
        }
    };
    for (std::size_t index = 0; index < settings.size(); ++index) {
        // An unset setting must still hold its place in the vector, because the index decides
        // which one is read as a list.
        if (!settings[index]) {
            continue;
        }
        std::string_view value = *settings[index];
        if (index == 0) {
            // LANGUAGE: a list, most preferred first.
            for (std::size_t start = 0; start <= value.size();) {
                // For "de:en", start goes 0, 3, 6 and the loop ends, as 6 is past the size 5. min
                // turns "no further colon" into the end of the text.
                const std::size_t end = std::min(value.find(':', start), value.size());
                add(value.substr(start, end - start));
                start = end + 1;
            }
        } else {
            add(value);
        }
    }
    return languages;
}

} // namespace util
