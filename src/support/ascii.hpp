// ASCII character classes and case mapping, as the WHATWG standards define them (Infra §4.6).
// Any thread; constexpr and locale-free, unlike <cctype>: bytes of 0x80 and above are in no class.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::ascii {

// Each takes a byte as unsigned char or as an int code (the URL parser's end-of-input is -1, in no
// class); a plain char of 0x80 and above is negative, and in no class either.
constexpr bool is_ascii(int c)
{
    return c >= 0 && c < 0x80;
}

constexpr bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

constexpr bool is_upper(int c)
{
    return c >= 'A' && c <= 'Z';
}

constexpr bool is_lower(int c)
{
    return c >= 'a' && c <= 'z';
}

constexpr bool is_alpha(int c)
{
    return is_upper(c) || is_lower(c);
}

constexpr bool is_alphanumeric(int c)
{
    return is_alpha(c) || is_digit(c);
}

constexpr bool is_hex_digit(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Tab, line feed, form feed, carriage return and space.
constexpr bool is_whitespace(int c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The value of a hex digit; -1 for anything else.
constexpr int hex_value(int c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Fetch Standard §2.2 HTTP whitespace: tab, line feed, carriage return and space.
constexpr bool is_http_whitespace(int c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// RFC 9110 §5.6.2 tchar, of which header names and MIME types are made.
constexpr bool is_http_token(int c)
{
    constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return is_alphanumeric(c) || symbols.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::string_view trim_http_whitespace(std::string_view text)
{
    while (!text.empty() && is_http_whitespace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_http_whitespace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

constexpr char to_lower(char c)
{
    return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr std::string to_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = to_lower(c);
    }
    return out;
}

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Fetch Standard §2.2 "collect an HTTP quoted string" with the extract-value flag set; `position` is
// at the opening quote and ends past the closing one.
inline std::string collect_http_quoted_string(std::string_view input, std::size_t& position)
{
    std::string value;
    ++position; // the opening quote
    while (true) {
        while (position < input.size() && input[position] != '"' && input[position] != '\\') {
            value.push_back(input[position++]);
        }
        if (position >= input.size()) {
            break;
        }
        const char quote_or_backslash = input[position++];
        if (quote_or_backslash == '\\') {
            if (position >= input.size()) {
                value.push_back('\\');
                break;
            }
            value.push_back(input[position++]);
        } else {
            break;
        }
    }
    return value;
}

} // namespace support::ascii
