// Piece hashes of a test body, as the maker's tool writes them, for download and installer tests.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/pieces.hpp"

namespace test_pieces {

[[nodiscard]] inline download::Sha256 sha256(std::string_view bytes)
{
    download::Sha256 digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

[[nodiscard]] inline download::PieceList piece_list(std::string_view body, std::uint64_t piece_size)
{
    download::PieceList list{piece_size, {}};
    for (std::uint64_t start = 0; start < body.size(); start += piece_size) {
        list.hashes.push_back(sha256(body.substr(start, piece_size)));
    }
    return list;
}

} // namespace test_pieces
