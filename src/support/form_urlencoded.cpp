/*
 * Converts between name and value pairs and one query string. Encoding works byte by byte, while
 * parsing cuts the raw text at "&" and "=" first and decodes each piece afterwards, so an encoded
 * separator such as "%26" stays inside its value.
 */
#include "support/form_urlencoded.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "support/ascii.hpp"
#include "support/percent_encoding.hpp"
#include "support/text_encoding.hpp"

namespace support {
namespace {

// §5.2 "urlencoded byte serializer".
void append_form_urlencoded(std::string& out, std::string_view text)
{
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == ' ') {
            out.push_back('+');
        } else if (ascii::is_alpha(b) || ascii::is_digit(b) || b == '*' || b == '-' || b == '.' || b == '_') {
            out.push_back(ch);
        } else {
            append_percent_encoded_byte(out, b);
        }
    }
}

std::string form_urlencoded_decode(std::string_view bytes)
{
    // The plus signs go before percent-decoding; the other way round, "%2B" would become "+" and
    // then a space.
    std::string plus_as_space(bytes);
    std::ranges::replace(plus_as_space, '+', ' ');
    return utf8_decode_without_bom(percent_decode(plus_as_space));
}

} // namespace

std::string form_urlencoded_serialize(const QueryPairs& pairs)
{
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!std::exchange(first, false)) {
            out.push_back('&');
        }
        append_form_urlencoded(out, name);
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

QueryPairs form_urlencoded_parse(std::string_view input)
{
    QueryPairs pairs;
    std::size_t start = 0;
    // An end without "&" sets start to size + 1, which ends the loop; empty input makes one pass
    // and adds no pair.
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('&', start), input.size());
        const std::string_view sequence = input.substr(start, end - start);
        start = end + 1;
        if (sequence.empty()) {
            continue;
        }
        const std::size_t equals = sequence.find('=');
        const std::string_view name = sequence.substr(0, equals);
        // The first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty value.
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
        pairs.emplace_back(form_urlencoded_decode(name), form_urlencoded_decode(value));
    }
    return pairs;
}

} // namespace support
