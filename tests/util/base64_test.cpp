/*
 * Checks that Base64 encoding and decoding are exact inverses, and that decoding accepts just one
 * text for each value and names the reason when it refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.hpp"

namespace {

TEST(Base64, RoundTripsTheStandardsExamples)
{
    // RFC 4648 section 10, and bytes that need "+" and "/".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    // Each pair is checked in both directions, so the empty string must decode to an empty value
    // and not to an error.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(util::encode_base64(bytes), text);
        EXPECT_EQ(util::decode_base64(text), bytes) << text;
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm)
{
    // The length is judged before the characters, so a trailing newline is reported as 5
    // characters. Positions count from 1. In "Zh==" the h is 33, binary 100001, whose last four
    // bits are unused and must be 0, as in g, 32.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Zg=", "3 characters are no Base64: the length must be a multiple of 4"},
        {"Zm9", "3 characters are no Base64: the length must be a multiple of 4"},
        {"Zg==\n", "5 characters are no Base64: the length must be a multiple of 4"},
        {"Zm 9", "the character at 3 is not Base64"},
        {"Zm=v", "the character at 3 is not Base64"},
        {"Zm9v====", "the character at 5 is not Base64"},
        {"====", "the character at 1 is not Base64"},
        {"-_8A", "the character at 1 is not Base64"},
        // The same bytes as "Zg==" with unused bits set: a second text for one value.
        {"Zh==", "the text is not Base64 in its canonical form"},
        {"Zm9=", "the text is not Base64 in its canonical form"},
    };
    for (const auto& [text, message] : cases) {
        const auto decoded = util::decode_base64(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().message(), message) << text;
    }
}

} // namespace
