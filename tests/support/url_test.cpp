#include "support/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "support/text_encoding.hpp"

namespace {

using support::Url;

// Expected href, or nullopt when the URL Standard says the parse fails.
struct ParseCase {
    std::string_view input;
    std::optional<std::string_view> base;
    std::optional<std::string_view> href;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c)
{
    return out << "input \"" << c.input << "\" base \"" << c.base.value_or("(none)") << "\"";
}

// A copy of a text in a heap buffer of exactly its size, so that a read past the end shows under a sanitizer.
class ExactBuffer {
public:
    explicit ExactBuffer(std::string_view text)
        : size_(text.size()), bytes_(std::make_unique_for_overwrite<char[]>(text.size()))
    {
        if (size_ != 0) {
            std::memcpy(bytes_.get(), text.data(), size_);
        }
    }

    [[nodiscard]] std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// Parses `input` against `base` (none when absent), both from exactly-sized buffers.
support::Result<Url> parse_exactly(std::string_view input, std::optional<std::string_view> base)
{
    std::optional<Url> parsed_base;
    if (base) {
        const ExactBuffer base_bytes(*base);
        support::Result<Url> result = Url::parse(base_bytes.view());
        if (!result) {
            return std::unexpected(support::Error("the base does not parse: " + result.error().message()));
        }
        parsed_base = std::move(*result);
    }
    const ExactBuffer input_bytes(input);
    return Url::parse(input_bytes.view(), parsed_base ? &*parsed_base : nullptr);
}

constexpr std::nullopt_t failure = std::nullopt;
constexpr std::nullopt_t no_base = std::nullopt;

// Reference resolution: RFC 3986 §5.4 examples as the URL Standard resolves them against a special base.
constexpr std::string_view rfc = "http://a/b/c/d;p?q";
const ParseCase relative_cases[] = {
    {"g", rfc, "http://a/b/c/g"},
    {"./g", rfc, "http://a/b/c/g"},
    {"g/", rfc, "http://a/b/c/g/"},
    {"/g", rfc, "http://a/g"},
    {"//g", rfc, "http://g/"},
    {"?y", rfc, "http://a/b/c/d;p?y"},
    {"g?y", rfc, "http://a/b/c/g?y"},
    {"#s", rfc, "http://a/b/c/d;p?q#s"},
    {"g#s", rfc, "http://a/b/c/g#s"},
    {"g?y#s", rfc, "http://a/b/c/g?y#s"},
    {";x", rfc, "http://a/b/c/;x"},
    {"g;x?y#s", rfc, "http://a/b/c/g;x?y#s"},
    {"", rfc, "http://a/b/c/d;p?q"},
    {".", rfc, "http://a/b/c/"},
    {"./", rfc, "http://a/b/c/"},
    {"..", rfc, "http://a/b/"},
    {"../", rfc, "http://a/b/"},
    {"../g", rfc, "http://a/b/g"},
    {"../..", rfc, "http://a/"},
    {"../../g", rfc, "http://a/g"},
    {"../../../../g", rfc, "http://a/g"},
    {"/./g", rfc, "http://a/g"},
    {"/../g", rfc, "http://a/g"},
    {"g.", rfc, "http://a/b/c/g."},
    {".g", rfc, "http://a/b/c/.g"},
    {"g..", rfc, "http://a/b/c/g.."},
    {"..g", rfc, "http://a/b/c/..g"},
    {"./../g", rfc, "http://a/b/g"},
    {"./g/.", rfc, "http://a/b/c/g/"},
    {"g/./h", rfc, "http://a/b/c/g/h"},
    {"g/../h", rfc, "http://a/b/c/h"},
    {"g;x=1/./y", rfc, "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", rfc, "http://a/b/c/y"},
    {"g?y/./x", rfc, "http://a/b/c/g?y/./x"},
    {"g#s/../x", rfc, "http://a/b/c/g#s/../x"},
    {"http:g", rfc, "http://a/b/c/g"},
    {"https:g", rfc, "https://g/"},
    // URL Standard test data (web-platform-tests urltestdata) against http://example.org/foo/bar.
    {"http://example\t.\norg", "http://example.org/foo/bar", "http://example.org/"},
    {"http:foo.com", "http://example.org/foo/bar", "http://example.org/foo/foo.com"},
    {"\t   :foo.com   \n", "http://example.org/foo/bar", "http://example.org/foo/:foo.com"},
    {" foo.com  ", "http://example.org/foo/bar", "http://example.org/foo/foo.com"},
    {"", "http://example.org/foo/bar", "http://example.org/foo/bar"},
    {"  \t", "http://example.org/foo/bar", "http://example.org/foo/bar"},
    {":foo.com/", "http://example.org/foo/bar", "http://example.org/foo/:foo.com/"},
    {":", "http://example.org/foo/bar", "http://example.org/foo/:"},
    {":#", "http://example.org/foo/bar", "http://example.org/foo/:#"},
    {"#", "http://example.org/foo/bar", "http://example.org/foo/bar#"},
    {"#/", "http://example.org/foo/bar", "http://example.org/foo/bar#/"},
    {"#\\", "http://example.org/foo/bar", "http://example.org/foo/bar#\\"},
    {"#;?", "http://example.org/foo/bar", "http://example.org/foo/bar#;?"},
    {"?", "http://example.org/foo/bar", "http://example.org/foo/bar?"},
    {"/", "http://example.org/foo/bar", "http://example.org/"},
    {":23", "http://example.org/foo/bar", "http://example.org/foo/:23"},
    {"/:23", "http://example.org/foo/bar", "http://example.org/:23"},
    {"::", "http://example.org/foo/bar", "http://example.org/foo/::"},
    {"\\x", "http://example.org/foo/bar", "http://example.org/x"},
    {"\\\\x\\hello", "http://example.org/foo/bar", "http://x/hello"},
    {"/\\server/file", "http://example.org/foo/bar", "http://server/file"},
    {"http::@c:29", "http://example.org/foo/bar", "http://example.org/foo/:@c:29"},
    {"http:\\\\foo.com\\", "http://example.org/foo/bar", "http://foo.com/"},
    {"http:\\\\a\\b:c\\d@foo.com\\", "http://example.org/foo/bar", "http://a/b:c/d@foo.com/"},
    {"//example.net/x", "https://example.org/", "https://example.net/x"},
    {"https:example.net/x", "http://example.org/", "https://example.net/x"},
    {"http://example.com", "https://example.org/", "http://example.com/"},
    {"http:/example.com/", no_base, "http://example.com/"},
    {"http:example.com/", no_base, "http://example.com/"},
    {"http:@www.example.com", no_base, "http://www.example.com/"},
    {"HTTP://EXAMPLE.COM/A", no_base, "http://example.com/A"},
    {"htt\tp://a", no_base, "http://a/"},
    {"  \x01http://a/b \x1f", no_base, "http://a/b"},
    {"http://a/b\nc\r", no_base, "http://a/bc"},
    // Other schemes, and references with nothing to resolve against.
    {"g:h", rfc, failure},
    {"ftp://example.com/", no_base, failure},
    {"file:///etc/passwd", no_base, failure},
    {"mailto:someone@example.com", "http://example.org/", failure},
    {"javascript:alert(1)", "http://example.org/", failure},
    {"//example.com/", no_base, failure},
    {"example.com", no_base, failure},
    {"", no_base, failure},
};

const ParseCase authority_cases[] = {
    {"http://user:pass@foo:21/bar;par?b#c", no_base, "http://user:pass@foo:21/bar;par?b#c"},
    {"https://test:@test", no_base, "https://test@test/"},
    {"https://:@test", no_base, "https://test/"},
    {"http://a:b@c:29/d", no_base, "http://a:b@c:29/d"},
    {"http://&a:foo(b]c@d:2/", no_base, "http://&a:foo(b%5Dc@d:2/"},
    {"http://::@c@d:2", no_base, "http://:%3A%40c@d:2/"},
    {"http://foo.com:b@d/", no_base, "http://foo.com:b@d/"},
    {"http://foo.com/\\@", no_base, "http://foo.com//@"},
    {"http://u@s@h/", no_base, "http://u%40s@h/"},
    {"http://a b:c d@h", no_base, "http://a%20b:c%20d@h/"},
    {"http://foo:\xF0\x9F\x92\xA9@example.com/bar", no_base, "http://foo:%F0%9F%92%A9@example.com/bar"},
    {"http://%25DOMAIN:foobar@foodomain.com/", no_base, "http://%25DOMAIN:foobar@foodomain.com/"},
    {"http://:@www.example.com", no_base, "http://www.example.com/"},
    {"http://user@/www.example.com", no_base, failure},
    {"http://@/www.example.com", no_base, failure},
    {"http://a:b@/www.example.com", no_base, failure},
    {"http://@:www.example.com", no_base, failure},
    {"http://user:pass@/", no_base, failure},
    {"http://", no_base, failure},
    {"http:", no_base, failure},
    {"http:///", no_base, failure},
    // Ports: default ports are dropped, leading zeros are read away, anything else fails.
    {"http://f:21/ b ? d # e ", no_base, "http://f:21/%20b%20?%20d%20#%20e"},
    {"http://f:/c", no_base, "http://f/c"},
    {"http://f:00000000000000/c", no_base, "http://f:0/c"},
    {"http://f:00000000000000000000080/c", no_base, "http://f/c"},
    {"http://f:\n/c", no_base, "http://f/c"},
    {"http://foo:80/", no_base, "http://foo/"},
    {"http://foo:81/", no_base, "http://foo:81/"},
    {"https://foo:443/", no_base, "https://foo/"},
    {"https://foo:80/", no_base, "https://foo:80/"},
    {"http://example.com:65535/", no_base, "http://example.com:65535/"},
    {"http://f:b/c", no_base, failure},
    {"http://f: /c", no_base, failure},
    {"http://f:fifty-two/c", no_base, failure},
    {"http://f:999999/c", no_base, failure},
    {"http://example.com:65536/", no_base, failure},
    {"http://f: 21 / b ? d # e ", no_base, failure},
};

const ParseCase host_cases[] = {
    // Domains: ASCII lower-cased, everything else through UTS #46 (non-transitional) to Punycode.
    {"http://www.google.com", no_base, "http://www.google.com/"},
    {"http://ExAmPlE.CoM", no_base, "http://example.com/"},
    {"http://example.com./", no_base, "http://example.com./"},
    {"http://%41.com", no_base, "http://a.com/"},
    {"http://ex%61mple.com", no_base, "http://example.com/"},
    {"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com", no_base, "http://googoo.com/"},
    {"http://www.foo\xE3\x80\x82"
     "bar.com",
     no_base, "http://www.foo.bar.com/"},
    {"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", no_base, "http://go.com/"},
    {"http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD", no_base, "http://xn--6qqa088eba/"},
    {"https://fa\xC3\x9F.ExAmPlE/", no_base, "https://xn--fa-hia.example/"},
    {"http://caf\xC3\xA9.example/", no_base, "http://xn--caf-dma.example/"},
    {"http://XN--CAF-DMA.example/", no_base, "http://xn--caf-dma.example/"},
    {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/", no_base,
     "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
    {"http://foo.09..", no_base, "http://foo.09../"},
    // UTS #46 with the standard's options, where IDNA2008 alone refuses: hyphens anywhere, symbols, empty labels.
    {"http://-\xC3\xA9.example/", no_base, "http://xn----bga.example/"},
    {"http://\xC3\xA9-.example/", no_base, "http://xn----9fa.example/"},
    {"http://ab--\xC3\xA9.example/", no_base, "http://xn--ab---epa.example/"},
    {"http://a\xE2\x89\xA0"
     "b.example/",
     no_base, "http://xn--ab-miv.example/"},
    {"http://\xC3\xA9..example/", no_base, "http://xn--9ca..example/"},
    // CheckBidi, and CheckJoiners on the joiners that nontransitional processing keeps.
    {"http://\xD7\x90\xD7\x91.example/", no_base, "http://xn--4dbc.example/"},
    {"http://a\xD7\x90.example/", no_base, failure},
    {"http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C\xE0\xA4\xB7.example/", no_base, "http://xn--11b2ezcs70k.example/"},
    {"http://a\xE2\x80\x8C"
     "b.example/",
     no_base, failure},
    {"http://a\xE2\x80\x8D"
     "b.example/",
     no_base, failure},
    {"http://\xEF\xB7\x90zyx.com", no_base, failure},
    {"http://%ef%b7%90zyx.com", no_base, failure},
    {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", no_base, failure},
    {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", no_base, failure},
    {"http://%zz%66%a.com", no_base, failure},
    {"http://%25", no_base, failure},
    {"http://hello%00", no_base, failure},
    {"http://%ff.com", no_base, failure},
    {"http://192.168.0.1 hello", no_base, failure},
    {"http://a<b", no_base, failure},
    {"http://a>b", no_base, failure},
    {"http://a^b", no_base, failure},
    {"http://a|b", no_base, failure},
    {"http://a\x7f"
     "b/",
     no_base, failure},
    {"http://[www.google.com]/", no_base, failure},
    {"http://[google.com]", no_base, failure},
    // IPv4: decimal, hexadecimal, octal and short forms; the last label decides whether it is an address.
    {"http://192.0x00A80001", no_base, "http://192.168.0.1/"},
    {"http://0Xc0.0250.01", no_base, "http://192.168.0.1/"},
    {"http://%30%78%63%30%2e%30%32%35%30.01", no_base, "http://192.168.0.1/"},
    {"http://%30%78%63%30%2e%30%32%35%30.01%2e", no_base, "http://192.168.0.1/"},
    {"http://0x7f.1/", no_base, "http://127.0.0.1/"},
    {"http://127.0.0.1./", no_base, "http://127.0.0.1/"},
    {"http://4294967295", no_base, "http://255.255.255.255/"},
    {"http://0xffffffff", no_base, "http://255.255.255.255/"},
    {"http://0x.0x.0", no_base, "http://0.0.0.0/"},
    {"http://1.2.3", no_base, "http://1.2.0.3/"},
    {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC"
     "\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
     no_base, "http://192.168.0.1/"},
    {"http://192.168.0.257", no_base, failure},
    {"http://%3g%78%63%30%2e%30%32%35%30%2E.01", no_base, failure},
    {"http://4294967296", no_base, failure},
    {"http://0xffffffff1", no_base, failure},
    {"http://0999999999999999999/", no_base, failure},
    {"http://256.256.256.256", no_base, failure},
    {"http://1.2.3.4.5", no_base, failure},
    {"http://1.2.3.4.5.", no_base, failure},
    {"http://0..0x300/", no_base, failure},
    {"http://1.2.3.08", no_base, failure},
    {"http://1.2.3.09.", no_base, failure},
    {"http://09.2.3.4", no_base, failure},
    {"http://foo.09", no_base, failure},
    {"http://foo.0x4", no_base, failure},
    {"http://foo.0x", no_base, failure},
    {"http://\xF0\x9F\x92\xA9.123/", no_base, failure},
    // IPv6: parsed to eight pieces and written back compressed, lower case, embedded IPv4 as hex.
    {"http://[1:0::]", no_base, "http://[1::]/"},
    {"http://[0:0:0:0:0:0:13.1.68.3]", no_base, "http://[::d01:4403]/"},
    {"http://[::127.0.0.1]", no_base, "http://[::7f00:1]/"},
    {"http://[0:0:0:0:0:0:0:1]", no_base, "http://[::1]/"},
    {"http://[::]", no_base, "http://[::]/"},
    {"http://[1:0:0:2::3:0]", no_base, "http://[1::2:0:0:3:0]/"},
    {"http://[2001:DB8::1]:80/x", no_base, "http://[2001:db8::1]/x"},
    {"http://[2001:db8:0:0:1:0:0:1]:8080", no_base, "http://[2001:db8::1:0:0:1]:8080/"},
    {"http://[1:2:3:4:5:6:7:8]", no_base, "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7::]", no_base, "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[::1.2.3.]", no_base, failure},
    {"http://[::1.2.]", no_base, failure},
    {"http://[::1.]", no_base, failure},
    {"http://[::127.0.0.0.1]", no_base, failure},
    {"http://[::01.2.3.4]", no_base, failure},
    {"http://[::1.2.3.256]", no_base, failure},
    {"http://[2001::1", no_base, failure},
    {"http://[1:2:3:4:5:6:7:8:9]", no_base, failure},
    {"http://[1:2::3::4]", no_base, failure},
    {"http://[:1]", no_base, failure},
    {"http://[1:]", no_base, failure},
    {"http://[12345::]", no_base, failure},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]", no_base, failure},
    {"http://[::%31]", no_base, failure},
    {"http://[]", no_base, failure},
};

const ParseCase path_query_fragment_cases[] = {
    {"http://example.com/foo%2", no_base, "http://example.com/foo%2"},
    {"http://example.com/foo%2zbar", no_base, "http://example.com/foo%2zbar"},
    {"http://example.com/foo%2\xC3\x82\xC2\xA9zbar", no_base, "http://example.com/foo%2%C3%82%C2%A9zbar"},
    {"http://example.com/foo%41%7a", no_base, "http://example.com/foo%41%7a"},
    {"http://example.com/foo\t\xC2\x91%91", no_base, "http://example.com/foo%C2%91%91"},
    {"http://example.com/foo%00%51", no_base, "http://example.com/foo%00%51"},
    {"http://example.com/(%28:%3A%29)", no_base, "http://example.com/(%28:%3A%29)"},
    {"http://example.com/%3A%3a%3C%3c", no_base, "http://example.com/%3A%3a%3C%3c"},
    {"http://example.com/foo\tbar", no_base, "http://example.com/foobar"},
    {"http://example.com\\\\foo\\\\bar", no_base, "http://example.com//foo//bar"},
    {"http://example.com/%7Ffp3>*<", no_base, "http://example.com/%7Ffp3%3E*%3C"},
    {"http://example.com/a{b}c`d^e|f\"g h", no_base, "http://example.com/a%7Bb%7Dc%60d%5Ee|f%22g%20h"},
    {"http://example.com/\xE4\xBD\xA0\xE5\xA5\xBD", no_base, "http://example.com/%E4%BD%A0%E5%A5%BD"},
    {"http://example.com/\xE2\x80\xA5/foo", no_base, "http://example.com/%E2%80%A5/foo"},
    {"http://example.com/\xEF\xBB\xBF/foo", no_base, "http://example.com/%EF%BB%BF/foo"},
    {"http://www/foo%2Ehtml", no_base, "http://www/foo%2Ehtml"},
    // Dot segments, also spelt with %2e.
    {"http://example.com/foo/%2e", no_base, "http://example.com/foo/"},
    {"http://example.com/foo/%2e2", no_base, "http://example.com/foo/%2e2"},
    {"http://example.com/foo/..bar", no_base, "http://example.com/foo/..bar"},
    {"http://example.com/foo/../../..", no_base, "http://example.com/"},
    {"http://example.com/foo/../../../ton", no_base, "http://example.com/ton"},
    {"http://example.com/foo/%2e%2", no_base, "http://example.com/foo/%2e%2"},
    {"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", no_base, "http://example.com/%2e.bar"},
    {"http://example.com/foo/%2E%2E/bar", no_base, "http://example.com/bar"},
    {"http://example.com////../..", no_base, "http://example.com//"},
    {"http://example.com/foo/bar//../..", no_base, "http://example.com/foo/"},
    {"http://example.com/foo/bar//..", no_base, "http://example.com/foo/bar/"},
    {"http://example.com/foo/bar/../ton/../../a", no_base, "http://example.com/a"},
    {"http://example.com/foo/./", no_base, "http://example.com/foo/"},
    {"http://example.com/..?q", no_base, "http://example.com/?q"},
    // Query (special-query set: ' is encoded) and fragment.
    {"http://example.com/?a b\"<>'`{}#f", no_base, "http://example.com/?a%20b%22%3C%3E%27`{}#f"},
    {"http://example.com/?\xC3\xA9", no_base, "http://example.com/?%C3%A9"},
    {"http://example.com/?a?b/../c", no_base, "http://example.com/?a?b/../c"},
    {"http://example.com/#a b\"<>`'{}", no_base, "http://example.com/#a%20b%22%3C%3E%60'{}"},
    {"http://www.google.com/foo?bar=baz#", no_base, "http://www.google.com/foo?bar=baz#"},
    {"http://www.google.com/foo?bar=baz# \xC2\xBB", no_base, "http://www.google.com/foo?bar=baz#%20%C2%BB"},
    {"http://example.com/#\xC3\xA9#x", no_base, "http://example.com/#%C3%A9#x"},
};

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, ResolvesAsTheUrlStandardSays)
{
    const ParseCase& c = GetParam();
    if (c.base) {
        ASSERT_TRUE(Url::parse(*c.base)) << "base " << *c.base;
    }
    const support::Result<Url> url = parse_exactly(c.input, c.base);
    if (c.href) {
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->href(), *c.href);
    } else {
        EXPECT_FALSE(url) << "parsed as " << url->href();
    }
}

INSTANTIATE_TEST_SUITE_P(Relative, UrlParse, testing::ValuesIn(relative_cases));
INSTANTIATE_TEST_SUITE_P(Authority, UrlParse, testing::ValuesIn(authority_cases));
INSTANTIATE_TEST_SUITE_P(Hosts, UrlParse, testing::ValuesIn(host_cases));
INSTANTIATE_TEST_SUITE_P(PathQueryFragment, UrlParse, testing::ValuesIn(path_query_fragment_cases));

// The URL Standard's own parser tests (web-platform-tests' urltestdata.json), kept to the http(s) cases.
const std::filesystem::path standard_data =
    std::filesystem::path(TEST_FIXTURES_DIR) / "support" / "url" / "urltestdata-http.json";

// JSON escapes of lone UTF-16 surrogates become U+FFFD, as a browser's conversion to UTF-8 does; the JSON
// reader refuses them otherwise.
std::string replace_lone_surrogates(std::string_view json)
{
    const auto code_unit_at = [&](std::size_t i) -> std::optional<unsigned> {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') {
            return std::nullopt;
        }
        unsigned unit = 0;
        for (const char c : json.substr(i + 2, 4)) {
            const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto digit = std::string_view("0123456789abcdef").find(lower);
            if (digit == std::string_view::npos) {
                return std::nullopt;
            }
            unit = unit * 16 + static_cast<unsigned>(digit);
        }
        return unit;
    };
    const auto is_high = [](std::optional<unsigned> u) { return u && *u >= 0xD800 && *u <= 0xDBFF; };
    const auto is_low = [](std::optional<unsigned> u) { return u && *u >= 0xDC00 && *u <= 0xDFFF; };
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        if (json[i] != '\\') {
            out.push_back(json[i++]);
            continue;
        }
        const std::optional<unsigned> unit = code_unit_at(i);
        if (!unit) {
            out += json.substr(i, 2); // any other escape, an escaped backslash included, stays whole
            i += 2;
        } else if (is_high(unit) && is_low(code_unit_at(i + 6))) {
            out += json.substr(i, 12);
            i += 12;
        } else {
            out += is_high(unit) || is_low(unit) ? std::string_view("\\uFFFD") : json.substr(i, 6);
            i += 6;
        }
    }
    return out;
}

TEST(UrlStandardSupport, LoneSurrogateEscapesBecomeReplacementCharacters)
{
    const struct {
        std::string_view json;
        std::string_view text;
    } cases[] = {
        {R"("a\ud800b")",
         "a\xEF\xBF\xBD"
         "b"},
        {R"("\udfff\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud83d\udca9")", "\xF0\x9F\x92\xA9"},
        {R"("\\ud800")", "\\ud800"},
        {R"("\u00e9\ud800")", "\xC3\xA9\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nlohmann::json::parse(replace_lone_surrogates(c.json)).get<std::string>(), c.text) << c.json;
    }
}

bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_http_url(std::string_view text)
{
    return starts_with_ascii_case_insensitive(text, "http://") || starts_with_ascii_case_insensitive(text, "https://");
}

// The parts as the URL Standard's API gives them, for those the test object names.
std::map<std::string, std::string> api_parts(const Url& url, const nlohmann::json& expected)
{
    const std::string port = url.port() ? std::to_string(*url.port()) : "";
    const auto prefixed = [](char prefix, const std::optional<std::string>& part) {
        return part && !part->empty() ? prefix + *part : std::string();
    };
    const std::map<std::string, std::string> all = {
        {"href", url.href()},
        {"protocol", url.scheme() + ":"},
        {"username", url.username()},
        {"password", url.password()},
        {"host", url.host() + (port.empty() ? "" : ":" + port)},
        {"hostname", url.host()},
        {"port", port},
        {"pathname", url.path()},
        {"search", prefixed('?', url.query())},
        {"hash", prefixed('#', url.fragment())},
    };
    std::map<std::string, std::string> named;
    for (const auto& [key, value] : all) {
        if (expected.contains(key)) {
            named.emplace(key, value);
        }
    }
    return named;
}

TEST(UrlStandardData, HttpAndHttpsCasesParseAsTheStandardSays)
{
    const std::string text = test_files::read_file(standard_data);
    ASSERT_FALSE(text.empty()) << "cannot read " << standard_data;
    const nlohmann::json cases = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, false);
    ASSERT_TRUE(cases.is_array() && !cases.empty()) << standard_data << " is not a list of test objects";

    int ran = 0;
    std::map<std::string, int> skipped;
    for (const nlohmann::json& c : cases) {
        if (!c.is_object()) {
            continue; // the upstream file puts comment strings between the objects
        }
        const std::string input = c.at("input").get<std::string>();
        const std::string base = c.value("base", nlohmann::json()).is_string() ? c.at("base").get<std::string>() : "";
        const bool fails = c.value("failure", false);
        std::string_view trimmed = input;
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
            trimmed.remove_prefix(1);
        }
        const bool http_input = starts_with_ascii_case_insensitive(trimmed, "http:") ||
                                starts_with_ascii_case_insensitive(trimmed, "https:");
        if (!fails && !is_http_url(c.at("href").get<std::string>())) {
            ++skipped["expects a URL of a scheme other than http and https, which the parser does not handle"];
            continue;
        }
        if (fails && !http_input && !is_http_url(base)) {
            ++skipped["fails by the rules of a scheme other than http and https, which the parser does not handle"];
            continue;
        }
        ++ran;
        // A base of another scheme (about:blank) leaves an http(s) parser with no base at all.
        const std::optional<std::string_view> http_base =
            is_http_url(base) ? std::optional<std::string_view>(base) : std::nullopt;
        const support::Result<Url> url = parse_exactly(input, http_base);
        const std::string where = "input " + testing::PrintToString(input) + " base " + testing::PrintToString(base);
        if (fails) {
            EXPECT_FALSE(url) << where << " parsed as " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << where << ": " << url.error().message();
            continue;
        }
        std::map<std::string, std::string> expected;
        for (const auto& [key, value] : api_parts(*url, c)) {
            expected.emplace(key, c.at(key).get<std::string>());
        }
        EXPECT_EQ(api_parts(*url, c), expected) << where;
        // Serialising is idempotent: the href parses back to itself.
        const support::Result<Url> again = Url::parse(url->href());
        EXPECT_TRUE(again && again->href() == url->href()) << where << " gave " << url->href();
    }
    int skipped_count = 0;
    for (const auto& [reason, count] : skipped) {
        skipped_count += count;
    }
    std::cout << "URL Standard data: " << ran << " cases run, " << skipped_count << " skipped\n";
    for (const auto& [reason, count] : skipped) {
        std::cout << "  " << count << " skipped: " << reason << "\n";
    }
}

TEST(UrlComponents, AreTheSerialisedParts)
{
    const support::Result<Url> url =
        Url::parse("HTTPS://us%65r:p%40ss@Example.COM:8443/a/b%20c/Caf\xC3\xA9.zip?t=1.2#frag");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "us%65r");
    EXPECT_EQ(url->password(), "p%40ss");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_EQ(url->path(), "/a/b%20c/Caf%C3%A9.zip");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "b%20c", "Caf%C3%A9.zip"}));
    EXPECT_EQ(url->query(), "t=1.2");
    EXPECT_EQ(url->fragment(), "frag");
}

TEST(UrlComponents, AbsentDiffersFromEmpty)
{
    const support::Result<Url> bare = Url::parse("http://h");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port(), std::nullopt);
    EXPECT_EQ(bare->port_or_default(), 80);
    EXPECT_EQ(bare->query(), std::nullopt);
    EXPECT_EQ(bare->fragment(), std::nullopt);
    EXPECT_EQ(bare->path_segments(), std::vector<std::string>{""});

    const support::Result<Url> empty = Url::parse("https://h/dir/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->port_or_default(), 443);
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_EQ(empty->path_segments(), (std::vector<std::string>{"dir", ""}));
}

TEST(UrlComponents, ResolvingAgainstABaseDropsTheBaseFragment)
{
    const support::Result<Url> base = Url::parse("http://h/feed/latest-mac.yml?x=1#top");
    ASSERT_TRUE(base);
    const support::Result<Url> same = Url::parse("", &*base);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->href(), "http://h/feed/latest-mac.yml?x=1");
}

TEST(UrlErrors, SayWhatWasWrong)
{
    const struct {
        std::string_view input;
        std::string_view message;
    } cases[] = {
        {"ftp://example.com/", R"(invalid URL "ftp://example.com/": unsupported scheme "ftp")"},
        {"example.com/app.zip", R"(invalid URL "example.com/app.zip": relative URL without a base)"},
        {"http://h:99999/", R"(invalid URL "http://h:99999/": port out of range)"},
        {"http://h:x/", R"(invalid URL "http://h:x/": invalid port)"},
        {"http://:80/", R"(invalid URL "http://:80/": missing host)"},
        {"http://[::1/", R"(invalid URL "http://[::1/": unclosed IPv6 address)"},
        {"http://a b/", R"(invalid URL "http://a b/": forbidden code point in host)"},
        {"http://1.2.3.256/", R"(invalid URL "http://1.2.3.256/": invalid IPv4 address)"},
        {"http://\xff/", R"(invalid URL "http://\xff/": not valid UTF-8)"},
        {"http://h\x01\"/", R"(invalid URL "http://h\x01\"/": forbidden code point in host)"},
    };
    for (const auto& c : cases) {
        const support::Result<Url> url = Url::parse(c.input);
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(url.error().message(), c.message);
    }
    const support::Result<Url> idn = Url::parse("http://\xEF\xB7\x90zyx.com/");
    ASSERT_FALSE(idn);
    EXPECT_TRUE(idn.error().message().starts_with("invalid URL \"http://\xEF\xB7\x90zyx.com/\": host "))
        << idn.error().message();
}

TEST(UrlErrors, InternationalHostsSayWhichRuleTheyBreak)
{
    const struct {
        std::string_view input;
        std::string_view reason;
    } cases[] = {
        {"http://\xEF\xB7\x90zyx.com/", "a code point that domain names do not allow"},
        {"http://a\xD7\x90.example/", "right-to-left text that breaks the bidi rules"},
        {"http://a\xE2\x80\x8D"
         "b.example/",
         "a zero-width joiner or non-joiner where the joiner rules forbid it"},
        {"http://xn--pokxncvks.example/", "a Punycode label that does not decode to a valid label"},
        {"http://\xCC\x81x.example/", "a label that starts with a combining mark"},
    };
    for (const auto& c : cases) {
        const support::Result<Url> url = Url::parse(c.input);
        ASSERT_FALSE(url) << c.input;
        EXPECT_TRUE(url.error().message().ends_with(std::string(" is not a valid international domain name: ") +
                                                    std::string(c.reason)))
            << url.error().message();
    }
}

// Without the DNS length check, a label past 63 bytes and a name past 253 bytes stay valid.
TEST(UrlHosts, HaveNoDnsLengthLimit)
{
    std::string label;
    for (int i = 0; i < 60; ++i) {
        label += "\xC3\xA9";
    }
    const std::string ascii_label = "xn--9ca" + std::string(59, 'a');
    const support::Result<Url> one = Url::parse("http://" + label + ".example/");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->host(), ascii_label + ".example");

    const support::Result<Url> five =
        Url::parse("http://" + label + "." + label + "." + label + "." + label + "." + label + "/");
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(five->host(),
              ascii_label + "." + ascii_label + "." + ascii_label + "." + ascii_label + "." + ascii_label);
}

TEST(UrlErrors, InputWithNulBytesFailsInsteadOfBeingCut)
{
    using namespace std::string_view_literals;
    EXPECT_FALSE(Url::parse("http://exa\0mple.com/"sv));
    EXPECT_FALSE(Url::parse("http://\xC3\xA9\0.com/"sv));
    const support::Result<Url> in_path = Url::parse("http://h/a\0b"sv);
    ASSERT_TRUE(in_path);
    EXPECT_EQ(in_path->href(), "http://h/a%00b");
}

// The installer's own uses: feed references, download file names and the report query.
TEST(UrlUses, FeedReferencesResolveInsideTheFeedFolder)
{
    const support::Result<Url> feed = Url::parse("https://feed.example/config/mac/b/p/r/latest-mac.yml");
    ASSERT_TRUE(feed);
    const struct {
        std::string_view reference;
        std::string_view href;
    } cases[] = {
        {"files/app.zip", "https://feed.example/config/mac/b/p/r/files/app.zip"},
        {"/cdn.example/x.zip", "https://feed.example/cdn.example/x.zip"},
        {"../../other/app.zip", "https://feed.example/config/mac/b/other/app.zip"},
        {"app 1.zip?v=2", "https://feed.example/config/mac/b/p/r/app%201.zip?v=2"},
        {"", "https://feed.example/config/mac/b/p/r/latest-mac.yml"},
    };
    for (const auto& c : cases) {
        const support::Result<Url> url = Url::parse(c.reference, &*feed);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(UrlUses, LastPathSegmentIsInSerialisedForm)
{
    const struct {
        std::string_view url;
        std::string_view last_segment;
    } cases[] = {
        {"https://h/pkg/Setup.ZIP?t=1.2", "Setup.ZIP"},
        {"https://h/pkg/a%20b.zip", "a%20b.zip"},
        {"https://h/pkg/a b.zip", "a%20b.zip"},
        {"https://h/pkg/Caf\xC3\xA9.zip#x", "Caf%C3%A9.zip"},
        {"https://h/pkg/", ""},
        {"https://h", ""},
        {"https://h/a/..", ""},
    };
    for (const auto& c : cases) {
        const support::Result<Url> url = Url::parse(c.url);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->path_segments().back(), c.last_segment) << c.url;
    }
}

TEST(UrlUses, DefaultFeedUrlArgumentsArePercentEncodedByTheParser)
{
    const support::Result<Url> url = Url::parse("https://feed.example/config/mac/my biz/p\"/r#1/latest-mac.yml");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://feed.example/config/mac/my%20biz/p%22/r#1/latest-mac.yml");
}

TEST(FormUrlencoded, QueryPairsReplaceAndAppendOnAUrl)
{
    support::Result<Url> url = Url::parse("https://report.example/bugreport/BugReport.php#keep");
    ASSERT_TRUE(url);
    url->set_query_pairs({{"appIdentifier", "com.vellora.tonemill.installer"}, {"versionNubmer", ""}});
    EXPECT_EQ(url->href(),
              "https://report.example/bugreport/BugReport.php?appIdentifier=com.vellora.tonemill.installer"
              "&versionNubmer=#keep");
    url->append_query_pair("reqType", "get config");
    EXPECT_EQ(url->query(), "appIdentifier=com.vellora.tonemill.installer&versionNubmer=&reqType=get+config");
    EXPECT_EQ(url->query_pairs().back(), (std::pair<std::string, std::string>{"reqType", "get config"}));
    url->set_query_pairs({});
    EXPECT_EQ(url->href(), "https://report.example/bugreport/BugReport.php#keep");

    // Whatever the pairs hold, the URL stays one that parses back to itself.
    url->set_query_pairs({{"#?&=", "\x01\xFF \""}});
    const support::Result<Url> again = Url::parse(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), url->href());
}

// Random input: the parser must never crash, and whatever it accepts must serialise to ASCII that parses back
// to the same URL (the standard's serialisation is idempotent for http and https).
TEST(UrlRandomised, NeverCrashesAndSerialisationIsStable)
{
    std::mt19937 random(20240611);
    const std::string_view alphabet = "htps:/\\?#@[]%.:0123456789abcdefxX \t\n\x01\x7f";
    const std::string_view fragments[] = {"http://",      "https:", "//",  "%2e", "%2E.",
                                          "..",           "[::",    "1.2", "0x",  "\xC3\xA9",
                                          "\xE3\x80\x82", "xn--",   "@",   ":80", "\xEF\xBC\x8E"};
    const support::Result<Url> base = Url::parse("http://user:pw@example.org:8080/a/b/c?q#f");
    ASSERT_TRUE(base);
    int accepted = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string input;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            switch (random() % 3) {
                case 0:
                    input.push_back(static_cast<char>(random() % 256));
                    break;
                case 1:
                    input.push_back(alphabet[random() % alphabet.size()]);
                    break;
                default:
                    input += fragments[random() % std::size(fragments)];
            }
        }
        for (const Url* against : {static_cast<const Url*>(nullptr), &*base}) {
            const support::Result<Url> url = Url::parse(input, against);
            if (!url) {
                EXPECT_FALSE(url.error().message().empty());
                continue;
            }
            ++accepted;
            const std::string href = url->href();
            ASSERT_TRUE(std::ranges::all_of(href, [](char c) { return c > 0x20 && c < 0x7F; }))
                << "input " << testing::PrintToString(input) << " gave " << href;
            const support::Result<Url> again = Url::parse(href);
            ASSERT_TRUE(again) << "input " << testing::PrintToString(input) << " gave " << href << ": "
                               << again.error().message();
            ASSERT_EQ(again->href(), href) << "input " << testing::PrintToString(input);
        }
    }
    EXPECT_GT(accepted, 1000); // the generator must reach the parser's accepting paths, not only its failures
}

} // namespace

// UTS #46 as the URL Standard sets it: non-transitional, so the deviation characters are kept
// (ß, ς, and the joiners where their context allows them), with CheckJoiners and CheckBidi on.
// Expected values written from UTS #46 and the URL Standard's host parser.
TEST(UrlHosts, DeviationCharactersAndBidiFollowNonTransitionalProcessing)
{
    struct Case {
        std::string input;
        std::optional<std::string> host; // absent: the host is refused
    };
    for (const auto& [input, host] : std::vector<Case>{
             // Sharp s and final sigma are kept, not mapped to "ss" and "σ".
             {"http://fa\u00df.de/", "xn--fa-hia.de"},
             {"http://FA\u00df.de/", "xn--fa-hia.de"},
             {"http://\u03b2\u03cc\u03bb\u03bf\u03c2.com/", "xn--nxasmm1c.com"},
             // A joiner right after a virama is kept (CheckJoiners, rule A1 of RFC 5892) ...
             {"http://\u0915\u094d\u200d\u0937.example/", "xn--11b2ezcw70k.example"},
             // ... and anywhere else the label is refused, never silently mapped away.
             {"http://a\u200db.example/", std::nullopt},
             {"http://a\u200cb.example/", std::nullopt},
             // Bidi: a right-to-left label is fine on its own; mixed with a left-to-right letter
             // in one label it breaks the Bidi rule.
             {"http://\u05d0\u05d1.example/", "xn--4dbc.example"},
             {"http://\u05d0a.example/", std::nullopt},
         }) {
        const auto url = support::Url::parse(input);
        if (host) {
            ASSERT_TRUE(url) << input << ": " << url.error().message();
            EXPECT_EQ(url->host(), *host) << input;
        } else {
            EXPECT_FALSE(url) << input << " gave " << url->href();
        }
    }
}
