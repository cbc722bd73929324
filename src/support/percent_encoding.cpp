#include "support/percent_encoding.hpp"

#include <cstddef>

#include "support/ascii.hpp"

namespace support {

void append_percent_encoded_byte(std::string& out, unsigned char byte)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && ascii::is_hex_digit(input[i + 1]) &&
            ascii::is_hex_digit(input[i + 2])) {
            out.push_back(static_cast<char>(ascii::hex_value(input[i + 1]) * 16 + ascii::hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

} // namespace support
