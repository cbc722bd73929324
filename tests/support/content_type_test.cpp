#include "support/content_type.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/text_encoding.hpp"

namespace {

TEST(ContentTypeCharset, FollowsTheMimeTypeParser)
{
    const struct {
        std::string_view content_type;
        std::optional<std::string_view> charset;
    } cases[] = {
        {"text/yaml; charset=latin1", "latin1"},
        {"text/plain;charset=\"utf-8\"", "utf-8"},
        {"text/plain; CHARSET=Shift_JIS", "Shift_JIS"},
        {"text/plain; charset=\"a\\\"b\\\\\"", "a\"b\\"},
        {"text/plain; charset=utf-8; charset=latin1", "utf-8"},
        {"text/plain; charset=; charset=latin1", "latin1"},
        {"text/plain; charset=\"\"", ""},
        {"text/plain; foo=bar; charset=euc-jp", "euc-jp"},
        {"text/plain; foo; charset=gbk", "gbk"},
        {"text/plain;charset=utf-8;", "utf-8"},
        {" text/plain ; charset=utf-8  ", "utf-8"},
        {"text/plain; charset=\"utf-8", "utf-8"},
        {"text/plain; charset=\"utf-8\" junk", "utf-8"},
        {"text/plain; charset=utf 8", "utf 8"},
        {"text/plain; charset=\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {"TEXT/PLAIN; charset=x", "x"},
        {"text/plain; charset=\x01; charset=latin1", "latin1"},
        {"text/plain; charset", std::nullopt},
        {"text/plain; charset =utf-8", std::nullopt},
        {"text/plain", std::nullopt},
        {"text", std::nullopt},
        {"/plain; charset=utf-8", std::nullopt},
        {"text/; charset=utf-8", std::nullopt},
        {"text/pl ain; charset=utf-8", std::nullopt},
        {"te(xt/plain; charset=utf-8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::charset_from_content_type(c.content_type), c.charset) << c.content_type;
    }
}

// The path a feed body takes: Content-Type, then label, then bytes.
TEST(ContentTypeCharset, Latin1BodyDecodesAsWindows1252)
{
    const std::optional<std::string> charset = support::charset_from_content_type("text/yaml; charset=latin1");
    ASSERT_TRUE(charset);
    EXPECT_EQ(support::decode("version: 1\x80", *charset), "version: 1\xE2\x82\xAC");
}

} // namespace
