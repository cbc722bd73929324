#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "parser/config.hpp"

namespace {

std::string fixture()
{
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/parser/latest-mac.yml", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Either outcome is fine; what matters is that there is one and the error says something.
void expect_an_outcome(const std::string& text)
{
    const auto config = parser::parse_config(text);
    if (!config) {
        EXPECT_FALSE(config.error().message().empty()) << testing::PrintToString(text);
    }
}

} // namespace

TEST(FeedDocumentRobustness, ArbitraryBytesGiveAConfigOrAnError)
{
    std::mt19937 random(20240501);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    for (int round = 0; round < 3000; ++round) {
        std::string text(static_cast<std::size_t>(length(random)), '\0');
        for (auto& c : text) {
            c = static_cast<char>(byte(random));
        }
        expect_an_outcome(text);
    }
}

TEST(FeedDocumentRobustness, MutatedFeedsGiveAConfigOrAnError)
{
    const std::string original = fixture();
    ASSERT_FALSE(original.empty());
    // Bytes that mean something to YAML are likelier to reach deep into the reader than noise.
    const std::string alphabet =
        ":-?[]{},&*!|>'\"%@`#~\n\t \r\xEF\xBB\xBF\xFF\x00"
        "0x1.";
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text = original;
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int edit = 0; edit < edits && !text.empty(); ++edit) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                case 2:
                    text.erase(at, 1 + random() % 16);
                    break;
                default:
                    text.resize(at);
                    break;
            }
        }
        expect_an_outcome(text);
    }
}

TEST(FeedDocumentRobustness, PathologicalDocumentsGiveAnError)
{
    // None of these is a feed: each must be refused with a message, never read as one.
    const std::string must_fail[] = {
        std::string(100000, '['),
        std::string(100000, '{'),
        [] {
            std::string nested;
            for (int depth = 0; depth < 5000; ++depth) {
                nested += std::string(static_cast<std::size_t>(depth), ' ') + "- \n";
            }
            return nested;
        }(),
        "version: 1\nfiles: &loop [*loop]\ncomponments: []\n",
        "version: &loop [*loop]\nfiles: []\ncomponments: []\n",
        "version: *undefined\n",
        "\xFF\xFEv\0e\0r\0",
    };
    for (const auto& text : must_fail) {
        const auto config = parser::parse_config(text);
        ASSERT_FALSE(config) << testing::PrintToString(text);
        EXPECT_FALSE(config.error().message().empty()) << testing::PrintToString(text);
    }
    // These may read either way, as long as they neither crash nor give an empty error.
    const std::string either_way[] = {
        std::string("version: 1\0files: []\n", 21),
        std::string("\0\0\xFE\xFF", 4),
    };
    for (const auto& text : either_way) {
        expect_an_outcome(text);
    }
}
