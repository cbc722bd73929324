// Test helper: undoes one gzip member with zlib, checking its CRC and length trailer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace report_test {

inline std::optional<std::string> gunzip(const std::string& member)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    std::vector<char> buffer(65536);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    int status = Z_OK;
    // Each round refills the same buffer. Truncated input ends the loop with Z_BUF_ERROR, since
    // inflate can make no more progress.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    // Leftover input means something follows the first member, which is refused like a damaged
    // one.
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) {
        return std::nullopt;
    }
    return out;
}

} // namespace report_test
