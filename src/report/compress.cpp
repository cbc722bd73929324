#include "report/compress.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <zlib.h>

namespace report {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

support::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path)
{
    // "e": close-on-exec, so no child started meanwhile inherits the log it reads.
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return support::fail("could not open {}: {}", path.string(), std::strerror(errno));
    }
    std::vector<std::uint8_t> content;
    std::uint8_t buffer[16384];
    while (true) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        content.insert(content.end(), buffer, buffer + got);
        if (got < sizeof buffer) {
            if (std::ferror(file.get())) {
                return support::fail("could not read {}: {}", path.string(), std::strerror(errno));
            }
            return content;
        }
    }
}

// Owns a deflate stream from a successful deflateInit2 to its deflateEnd.
class Deflater {
public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater()
    {
        if (started_) {
            deflateEnd(&stream_);
        }
    }

    bool start()
    {
        // 15 + 16: the largest window, wrapped as gzip instead of zlib.
        started_ = deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        if (!started_) {
            return false;
        }
        // Our own header rather than zlib's default, whose OS byte depends on the build system:
        // the same log gives the same bytes on every machine. MTIME stays 0 (no time).
        header_.os = 3; // Unix, which macOS is
        return deflateSetHeader(&stream_, &header_) == Z_OK;
    }

    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    gz_header header_{};
    bool started_ = false;
};

} // namespace

support::Result<std::vector<std::uint8_t>> compress_file_to_bytes(const std::filesystem::path& path)
{
    auto content = read_whole_file(path);
    if (!content) {
        return std::unexpected(content.error());
    }

    Deflater deflater;
    if (!deflater.start()) {
        return support::fail("could not start gzip compression");
    }
    z_stream& stream = deflater.stream();
    std::vector<std::uint8_t> compressed(deflateBound(
        &stream, static_cast<uLong>(std::min<std::size_t>(content->size(), std::numeric_limits<uLong>::max()))));
    std::size_t consumed = 0;
    std::size_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // zlib counts in uInt; feed and drain in slices so no size overflows it.
        constexpr std::size_t slice = std::numeric_limits<uInt>::max();
        const std::size_t input = std::min(content->size() - consumed, slice);
        if (compressed.size() - produced < 65536) {
            compressed.resize(compressed.size() + 65536);
        }
        const std::size_t room = std::min(compressed.size() - produced, slice);
        stream.next_in = content->data() + consumed;
        stream.avail_in = static_cast<uInt>(input);
        stream.next_out = compressed.data() + produced;
        stream.avail_out = static_cast<uInt>(room);
        const bool last = consumed + input == content->size();
        status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return support::fail("gzip compression failed: {}", stream.msg ? stream.msg : "zlib error");
        }
        consumed += input - stream.avail_in;
        produced += room - stream.avail_out;
    }
    compressed.resize(produced);
    return compressed;
}

} // namespace report
