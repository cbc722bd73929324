/*
 * Walks the header value once from left to right with a single position: the type up to the slash,
 * the subtype up to the first semicolon, then the parameters one by one until a charset is
 * accepted. A malformed type or subtype ends the parse with nothing, while a malformed parameter
 * is only passed over. The charset comes back as written, with its letter case unchanged.
 */
#include "support/content_type.hpp"

#include <algorithm>
#include <cstddef>

#include "support/ascii.hpp"

namespace support {
namespace {

using ascii::is_http_token;
using ascii::is_http_whitespace;

// MIME Sniffing Standard §2: the code points a parameter value may hold.
constexpr bool is_http_quoted_string_token(int c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

// Every byte of `text`, as 0 to 255, passes `predicate`.
bool all_of(std::string_view text, bool (*predicate)(int))
{
    // The lambda takes unsigned char so that bytes of 0x80 and above arrive positive; as a
    // negative char they would fail the c >= 0x80 test.
    return std::ranges::all_of(text, [predicate](unsigned char c) { return predicate(c); });
}

} // namespace

std::optional<std::string> charset_from_content_type(std::string_view content_type)
{
    const std::string_view input = ascii::trim_http_whitespace(content_type);
    std::size_t position = input.find('/');
    if (position == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view type = input.substr(0, position);
    if (type.empty() || !all_of(type, is_http_token)) {
        return std::nullopt;
    }
    ++position;
    // Without a semicolon find gives npos, which min turns into the end of the input: "text/html"
    // gives 9.
    const std::size_t subtype_end = std::min(input.find(';', position), input.size());
    std::string_view subtype = input.substr(position, subtype_end - position);
    while (!subtype.empty() && is_http_whitespace(subtype.back())) {
        subtype.remove_suffix(1);
    }
    if (subtype.empty() || !all_of(subtype, is_http_token)) {
        return std::nullopt;
    }
    position = subtype_end;

    // Each round starts on a semicolon, so every path that continues must leave position on one or
    // at the end.
    while (position < input.size()) {
        ++position; // the ';'
        while (position < input.size() && is_http_whitespace(input[position])) {
            ++position;
        }
        const std::size_t name_start = position;
        while (position < input.size() && input[position] != ';' && input[position] != '=') {
            ++position;
        }
        const std::string_view name = input.substr(name_start, position - name_start);
        if (position < input.size()) {
            if (input[position] == ';') {
                // A name without a value, as in "a/b;x;charset=utf-8"; the next round steps over
                // this semicolon.
                continue;
            }
            ++position; // the '='
        }
        if (position >= input.size()) {
            break;
        }
        std::string value;
        if (input[position] == '"') {
            value = ascii::collect_http_quoted_string(input, position);
            // Whatever follows the closing quote is dropped: charset="utf-8"x gives utf-8.
            while (position < input.size() && input[position] != ';') {
                ++position;
            }
        } else {
            const std::size_t value_start = position;
            while (position < input.size() && input[position] != ';') {
                ++position;
            }
            std::string_view raw = input.substr(value_start, position - value_start);
            while (!raw.empty() && is_http_whitespace(raw.back())) {
                raw.remove_suffix(1);
            }
            // Only an unquoted empty value is skipped; charset="" is accepted and returns an empty
            // string.
            if (raw.empty()) {
                continue;
            }
            value = raw;
        }
        // Parameters that break the rules are skipped, so a later well-formed charset still counts.
        if (ascii::equals_ignoring_case(name, "charset") && all_of(value, is_http_quoted_string_token)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace support
