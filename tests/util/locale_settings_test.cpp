// What the user asks for in the locale settings, as language tags, whatever locales are compiled.
#include "util/locale_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The settings add up instead of the first one winning: LANGUAGE, a list separated by colons,
// comes first, then LC_ALL, LC_MESSAGES and LANG.
TEST(LocaleSettings, GiveTheLanguagesInOrderOfPrecedence)
{
    using Settings = std::vector<std::optional<std::string>>;
    struct Case {
        Settings settings; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
        std::vector<std::string> languages;
    };
    // Encoding and modifier are dropped, so "fr_FR.UTF-8@euro" gives fr-FR, which is not repeated
    // when LANGUAGE already gave it. C, POSIX, empty items and text that is no locale name, such
    // as "../etc", add nothing.
    for (const auto& [settings, languages] : std::vector<Case>{
             {{std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8"}, {"fr-FR"}},
             {{"ar:fr", std::nullopt, std::nullopt, "de_DE.UTF-8"}, {"ar", "fr", "de-DE"}},
             {{std::nullopt, "he_IL.UTF-8", "ja_JP.UTF-8", "en_US.UTF-8"}, {"he-IL", "ja-JP", "en-US"}},
             {{std::nullopt, "C.UTF-8", std::nullopt, "POSIX"}, {}},
             {{"fr_FR:fr", "fr_FR.UTF-8@euro", std::nullopt, std::nullopt}, {"fr-FR", "fr"}},
             {{"::", std::nullopt, std::nullopt, "sr_RS@latin"}, {"sr-RS"}},
             {{"../etc", std::nullopt, std::nullopt, "zh_TW.Big5"}, {"zh-TW"}},
             {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}},
         }) {
        EXPECT_EQ(util::languages_from_locale_settings(settings), languages);
    }
}

} // namespace
