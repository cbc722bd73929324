#include "support/form_urlencoded.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(FormUrlencoded, SerialisesBytesAsTheStandardSays)
{
    const struct {
        support::QueryPairs pairs;
        std::string_view serialized;
    } cases[] = {
        {{{"appIdentifier", "com.vellora.tonemill.installer"}, {"versionNubmer", "1.1.3"}, {"reqType", "getconfig"}},
         "appIdentifier=com.vellora.tonemill.installer&versionNubmer=1.1.3&reqType=getconfig"},
        {{{"a b", "c+d&e=f"}}, "a+b=c%2Bd%26e%3Df"},
        {{{"\xC3\xA9", "~!*'()-._"}}, "%C3%A9=%7E%21*%27%28%29-._"},
        {{{"path", "/a?b#c%d"}}, "path=%2Fa%3Fb%23c%25d"},
        {{{"", ""}}, "="},
        {{{"k", ""}, {"k", "2"}}, "k=&k=2"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::form_urlencoded_serialize(c.pairs), c.serialized);
    }
}

TEST(FormUrlencoded, ParsesAsTheStandardSays)
{
    const struct {
        std::string_view input;
        support::QueryPairs pairs;
    } cases[] = {
        {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
        {"a+b=c%20d%2B", {{"a b", "c d+"}}},
        {"a&&b=&=x", {{"a", ""}, {"b", ""}, {"", "x"}}},
        {"k=1=2", {{"k", "1=2"}}},
        {"%zz=%", {{"%zz", "%"}}},
        {"%FF=%C3%A9", {{"\xEF\xBF\xBD", "\xC3\xA9"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::form_urlencoded_parse(c.input), c.pairs) << c.input;
    }
}

} // namespace
