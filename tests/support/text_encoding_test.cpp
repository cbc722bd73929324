#include "support/text_encoding.hpp"

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/content_type.hpp"

namespace {

using support::decode;
using namespace std::string_view_literals;

TEST(EncodingLabels, MapToTheirEncodingTrimmedAndCaseInsensitive)
{
    const struct {
        std::string_view label;
        std::optional<std::string_view> encoding;
    } cases[] = {
        {"utf-8", "UTF-8"},
        {"UTF8", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {" \t\n\f\rutf-8 \r\n", "UTF-8"},
        {"latin1", "windows-1252"},
        {"ISO-8859-1", "windows-1252"},
        {"ascii", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"ansi_x3.4-1968", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"iso-8859-11", "windows-874"},
        {"iso_8859-8:1988", "ISO-8859-8"},
        {"logical", "ISO-8859-8-I"},
        {"koi8-ru", "KOI8-U"},
        {"x-mac-ukrainian", "x-mac-cyrillic"},
        {"mac", "macintosh"},
        {"gb2312", "GBK"},
        {"GB18030", "gb18030"},
        {"big5-hkscs", "Big5"},
        {"x-euc-jp", "EUC-JP"},
        {"csiso2022jp", "ISO-2022-JP"},
        {"sjis", "Shift_JIS"},
        {"windows-31j", "Shift_JIS"},
        {"windows-949", "EUC-KR"},
        {"iso-2022-kr", "replacement"},
        {"hz-gb-2312", "replacement"},
        {"utf-16", "UTF-16LE"},
        {"unicode", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},
        {"x-user-defined", "x-user-defined"},
        {"utf-7", std::nullopt},
        {"utf-32", std::nullopt},
        {"iso-8859-12", std::nullopt},
        {"utf-8x", std::nullopt},
        {"utf 8", std::nullopt},
        {"\vutf-8", std::nullopt}, // a vertical tab is not ASCII whitespace
        {"utf-8\xC2\xA0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::encoding_for_label(c.label), c.encoding) << testing::PrintToString(c.label);
    }
}

struct DecodeCase {
    std::string_view bytes;
    std::string_view label;
    std::string_view text;
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c)
{
    return out << c.label << " " << testing::PrintToString(c.bytes);
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheStandardsText)
{
    EXPECT_EQ(decode(GetParam().bytes, GetParam().label), GetParam().text);
}

const DecodeCase bom_cases[] = {
    {"\xEF\xBB\xBF"
     "abc",
     "windows-1252", "abc"},
    {"\xFF\xFE"
     "a\0\xE9\0"sv,
     "utf-8", "a\xC3\xA9"},
    {"\xFE\xFF\0a\0\xE9"sv, "latin1", "a\xC3\xA9"},
    {"\xEF\xBB\xBF"
     "x",
     "iso-2022-kr", "x"},
    {"\xFF\xFE", "utf-8", ""},
    {"\xEF\xBB\xBF\xEF\xBB\xBF", "utf-8", "\xEF\xBB\xBF"}, // only the first mark is dropped
    {"\xEF\xBB", "utf-8", "\xEF\xBF\xBD"},
    {"\xFE\xFF", "utf-16le", ""},
    {"a\xEF\xBB\xBF", "utf-8", "a\xEF\xBB\xBF"},
};

// Encoding Standard UTF-8 decoder: one U+FFFD per maximal subpart of an ill-formed sequence.
const DecodeCase utf8_cases[] = {
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xA9", "utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xA9"},
    {"\x80", "utf-8", "\xEF\xBF\xBD"},
    {"a\xFF"
     "b",
     "utf-8",
     "a\xEF\xBF\xBD"
     "b"},
    {"\xC0\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\x80\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF5", "utf-8", "\xEF\xBF\xBD"},
    {"\xF0\x9F\x92", "utf-8", "\xEF\xBF\xBD"},
    {"\xF0\x9F\x92"
     "a",
     "utf-8",
     "\xEF\xBF\xBD"
     "a"},
    {"\xE2\x82(", "utf-8", "\xEF\xBF\xBD("},
    {"a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "utf-8",
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
     "b\xEF\xBF\xBD"
     "c\xEF\xBF\xBD\xEF\xBF\xBD"
     "d"},
    {"nul\0inside"sv, "utf-8", "nul\0inside"sv},
    {"\xC3\xA9", "no-such-label", "\xC3\xA9"},
    {"\xE9", "", "\xEF\xBF\xBD"},
};

const DecodeCase utf16_cases[] = {
    {"a\0\x3D\xD8\xA9\xDC"sv, "utf-16le", "a\xF0\x9F\x92\xA9"},
    {"\0a\xD8\x3D\xDC\xA9"sv, "utf-16be", "a\xF0\x9F\x92\xA9"},
    {"\x3D\xD8", "utf-16le", "\xEF\xBF\xBD"},
    {"\xA9\xDC"
     "a\0"sv,
     "utf-16le",
     "\xEF\xBF\xBD"
     "a"},
    {"\x3D\xD8"
     "a\0"sv,
     "utf-16le",
     "\xEF\xBF\xBD"
     "a"},
    {"\x3D\xD8\x3D\xD8\xA9\xDC", "utf-16le", "\xEF\xBF\xBD\xF0\x9F\x92\xA9"},
    {"a\0b"sv, "utf-16le", "a\xEF\xBF\xBD"},
    {"\x3D\xD8"
     "a",
     "utf-16le", "\xEF\xBF\xBD"}, // a lone surrogate and an odd byte at the end: one error
};

// One character per single-byte encoding shows that each one reaches the right table; the rest are the
// places where the C library's tables differ from the standard's indexes.
const DecodeCase single_byte_cases[] = {
    {"\x80\x81\x8D\x8F\x90\x9D\x9F\xE9", "latin1",
     "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8\xC3\xA9"},
    {"\x93quoted\x94", "windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
    {"\x80", "ibm866", "\xD0\x90"},
    {"\xA1", "iso-8859-2", "\xC4\x84"},
    {"\xA1", "iso-8859-3", "\xC4\xA6"},
    {"\xA1", "iso-8859-4", "\xC4\x84"},
    {"\xB0", "iso-8859-5", "\xD0\x90"},
    {"\xC7", "iso-8859-6", "\xD8\xA7"},
    {"\xC1", "iso-8859-7", "\xCE\x91"},
    {"\xE0", "iso-8859-8", "\xD7\x90"},
    {"\xE0", "iso-8859-8-i", "\xD7\x90"},
    {"\xA1", "iso-8859-10", "\xC4\x84"},
    {"\xA1", "iso-8859-13", "\xE2\x80\x9D"},
    {"\xA1", "iso-8859-14", "\xE1\xB8\x82"},
    {"\xA4", "iso-8859-15", "\xE2\x82\xAC"},
    {"\xA1", "iso-8859-16", "\xC4\x84"},
    {"\xC1", "koi8-r", "\xD0\xB0"},
    {"\xAE\xBE", "koi8-u", "\xD1\x9E\xD0\x8E"},
    {"\x80\xC6\xF0", "macintosh", "\xC3\x84\xE2\x88\x86\xEF\xA3\xBF"},
    {"\xA1\x81", "windows-874", "\xE0\xB8\x81\xC2\x81"},
    {"\x8A\x81", "windows-1250", "\xC5\xA0\xC2\x81"},
    {"\xC0\x98", "windows-1251", "\xD0\x90\xC2\x98"},
    {"\xC1\xAA", "windows-1253", "\xCE\x91\xEF\xBF\xBD"},
    {"\xD0", "windows-1254", "\xC4\x9E"},
    {"\xE0\xCA", "windows-1255", "\xD7\x90\xD6\xBA"},
    {"\xC7", "windows-1256", "\xD8\xA7"},
    {"\xC0", "windows-1257", "\xC4\x84"},
    {"A\xCC\xC3", "windows-1258", "A\xCC\x80\xC4\x82"}, // a combining mark stays separate: no composition
    {"\x80\xFF", "x-mac-cyrillic", "\xD0\x90\xE2\x82\xAC"},
    {"a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
    {"", "replacement", ""},
    {"abc", "replacement", "\xEF\xBF\xBD"},
};

const DecodeCase multi_byte_cases[] = {
    {"\x82\xA0\x93\xFA\x96\x7B"
     "a\xB1\x5C",
     "shift_jis",
     "\xE3\x81\x82\xE6\x97\xA5\xE6\x9C\xAC"
     "a\xEF\xBD\xB1\\"},
    {"\x80\xA0", "sjis", "\xC2\x80\xEF\xBF\xBD"},
    {"\xF0\x40", "shift_jis", "\xEE\x80\x80"},
    {"\x82 ", "shift_jis", "\xEF\xBF\xBD "}, // an ASCII trail byte is given back
    {"\x81\x7F"
     "a",
     "shift_jis",
     "\xEF\xBF\xBD\x7F"
     "a"},
    {"\x82\xFD"
     "a",
     "shift_jis",
     "\xEF\xBF\xBD"
     "a"}, // a non-ASCII one is consumed
    {"a\x82", "shift_jis", "a\xEF\xBF\xBD"},
    {"\xC4\xE3\xBA\xC3\x80", "gbk", "\xE4\xBD\xA0\xE5\xA5\xBD\xE2\x82\xAC"},
    {"\x81\x30\x81\x30\x90\x30\x81\x30", "gb18030", "\xC2\x80\xF0\x90\x80\x80"},
    {"\xFF\x81", "gb18030", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\x81\x30\x41", "gb18030", "\xEF\xBF\xBD\x30\x41"},
    {"\xC7\xD1\xB1\xB9", "euc-kr", "\xED\x95\x9C\xEA\xB5\xAD"},
    {"\x80\xC7", "euc-kr", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xA4\xA4\xA4\xE5", "big5", "\xE4\xB8\xAD\xE6\x96\x87"},
    {"\x88\x62", "big5", "\xC3\x8A\xCC\x84"},
    {"\xC6\xFC\xCB\xDC\x8E\xB1\xA1\xC1", "euc-jp", "\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1\xEF\xBD\x9E"},
    {"\x8E"
     "a\xA1",
     "euc-jp",
     "\xEF\xBF\xBD"
     "a\xEF\xBF\xBD"},
    {"\x1B$B\x46\x7C\x4B\x5C\x1B(B!", "iso-2022-jp", "\xE6\x97\xA5\xE6\x9C\xAC!"},
};

INSTANTIATE_TEST_SUITE_P(ByteOrderMark, Decode, testing::ValuesIn(bom_cases));
INSTANTIATE_TEST_SUITE_P(Utf8, Decode, testing::ValuesIn(utf8_cases));
INSTANTIATE_TEST_SUITE_P(Utf16, Decode, testing::ValuesIn(utf16_cases));
INSTANTIATE_TEST_SUITE_P(SingleByte, Decode, testing::ValuesIn(single_byte_cases));
INSTANTIATE_TEST_SUITE_P(MultiByte, Decode, testing::ValuesIn(multi_byte_cases));

TEST(Utf8DecodeWithoutBom, KeepsTheMark)
{
    EXPECT_EQ(support::utf8_decode_without_bom("\xEF\xBB\xBF"
                                               "a\xFF"),
              "\xEF\xBB\xBF"
              "a\xEF\xBF\xBD");
}

TEST(DecodeRandomised, AlwaysGivesValidUtf8)
{
    std::mt19937 random(7);
    const std::string_view labels[] = {"utf-8",        "utf-16le",     "utf-16be",    "windows-1252",
                                       "windows-1255", "windows-1258", "koi8-u",      "gbk",
                                       "gb18030",      "big5",         "euc-jp",      "iso-2022-jp",
                                       "shift_jis",    "euc-kr",       "replacement", "x-user-defined"};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes(random() % 40, '\0');
        for (char& b : bytes) {
            // Half the bytes from the high half, where the multi-byte leads are.
            b = static_cast<char>(random() % 2 ? 0x80 + random() % 128 : random() % 256);
        }
        for (const std::string_view label : labels) {
            const std::string text = decode(bytes, label);
            ASSERT_TRUE(support::is_valid_utf8(text)) << label << " " << testing::PrintToString(bytes);
        }
        (void)support::charset_from_content_type(bytes);
        (void)support::encoding_for_label(bytes);
    }
}

} // namespace
