/*
 * Converts between bytes and Base64 text with OpenSSL's block functions, where decoding checks
 * length and characters first and then encodes its result again to compare it with the input.
 */
#include "util/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace util {

std::string encode_base64(std::string_view bytes)
{
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups,
    // so 8 characters. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return text;
}

support::Result<std::string> decode_base64(std::string_view text)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return support::fail("{} characters are no Base64: the length must be a multiple of 4", text.size());
    }
    // At most two "=" at the end count as padding; one anywhere else stays in the body and fails
    // the alphabet check.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::string_view body = text.substr(0, text.size() - padding);
    if (const auto bad = std::ranges::find_if(body, [&](char c) { return alphabet.find(c) == std::string_view::npos; });
        bad != body.end()) {
        return support::fail("the character at {} is not Base64", bad - body.begin() + 1);
    }
    std::string bytes(3 * (text.size() / 4), '\0');
    // EVP_DecodeBlock would skip blanks and counts the padding as zero bytes; neither is wanted.
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) {
        return support::fail("the text is not Base64");
    }
    bytes.resize(bytes.size() - padding);
    // Unused bits left set in the last character would let several texts stand for one value.
    if (encode_base64(bytes) != text) {
        return support::fail("the text is not Base64 in its canonical form");
    }
    return bytes;
}

} // namespace util
