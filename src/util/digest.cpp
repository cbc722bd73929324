/*
 * Hashes a file with MD5, SHA-512 or both in a single pass. DigestReader holds the open file, one
 * context for each wanted digest and the count of bytes hashed so far. open() sets these up,
 * read_to() can be called repeatedly to move further into the file, and finish() closes the sums.
 * calc_digests runs the three in order for a whole file, and calc_md5 and calc_sha512 add the text
 * encoding.
 */
#include "util/digest.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "util/base64.hpp"

namespace util {
namespace {

// Large enough that the system calls cost nothing beside the hashing, small enough for the cache.
constexpr std::size_t chunk_size = 128 * 1024;

std::string os_text(int error)
{
    return std::system_category().message(error);
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

support::Result<DigestContext> start(const EVP_MD* algorithm)
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        return support::fail("cannot set up the digest");
    }
    return context;
}

std::string final_digest(const DigestContext& context)
{
    // A null context is a digest that was not asked for, and its result is an empty string.
    if (!context) {
        return {};
    }
    // Room for the longest digest OpenSSL has; `size` then cuts the result to the real length, 16
    // bytes for MD5 and 64 for SHA-512.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    // Closes the context: it takes no further data afterwards, so reading has to be complete by
    // then.
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return {reinterpret_cast<const char*>(digest.data()), size};
}

} // namespace

// Each context sees every chunk as it is read, so a second digest costs no second read.
struct DigestReader::Contexts {
    // Null unless open() was asked for this digest; read_to and final_digest go by that instead of
    // separate flags.
    DigestContext md5;
    DigestContext sha512;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(chunk_size);
};

DigestReader::DigestReader(support::FileDescriptor file, std::unique_ptr<Contexts> contexts)
    : file_(std::move(file)), contexts_(std::move(contexts))
{
}

// The move operations and the destructor are defaulted here because deleting the unique_ptr's
// Contexts needs the complete type, which is defined just above.
DigestReader::DigestReader(DigestReader&&) noexcept = default;
DigestReader& DigestReader::operator=(DigestReader&&) noexcept = default;
DigestReader::~DigestReader() = default;

support::Result<DigestReader> DigestReader::open(const std::filesystem::path& path, bool md5, bool sha512)
{
    support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return support::fail(os_text(errno));
    }
    auto contexts = std::make_unique<Contexts>();
    for (auto [wanted, context, algorithm] :
         {std::tuple{md5, &contexts->md5, EVP_md5()}, std::tuple{sha512, &contexts->sha512, EVP_sha512()}}) {
        if (wanted) {
            auto started = start(algorithm);
            if (!started) {
                return std::unexpected(started.error());
            }
            *context = std::move(*started);
        }
    }
    return DigestReader(std::move(file), std::move(contexts));
}

// hashed_ is both the number of bytes hashed and the offset of the next read, so each call goes on
// where the last one stopped. An `end` already reached succeeds without reading; without an `end`
// it reads to the end of the file.
support::Result<void> DigestReader::read_to(std::optional<std::uint64_t> end)
{
    auto& buffer = contexts_->buffer;
    while (!end || hashed_ < *end) {
        // Nothing past `end` gets into the digests: with 262144 bytes hashed and an end of 300000,
        // the last request is for 37856 bytes, not a full chunk.
        const std::size_t wanted =
            end ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *end - hashed_)) : buffer.size();
        // pread takes its offset from hashed_, so the descriptor's own position plays no part, and
        // an interrupted call is simply repeated at the same place.
        const ssize_t count = ::pread(file_.get(), buffer.data(), wanted, static_cast<off_t>(hashed_));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return support::fail(os_text(errno));
        }
        // Zero bytes mean the end of the file, which is the normal finish without an `end` and an
        // error when one was promised.
        if (count == 0) {
            if (end) {
                return support::fail("the file ends at byte {}, before byte {}", hashed_, *end);
            }
            break;
        }
        for (const auto* context : {&contexts_->md5, &contexts_->sha512}) {
            if (*context) {
                EVP_DigestUpdate(context->get(), buffer.data(), static_cast<std::size_t>(count));
            }
        }
        // Advances by what was really read, so a short read just leads to another round.
        hashed_ += static_cast<std::uint64_t>(count);
    }
    return {};
}

FileDigests DigestReader::finish()
{
    return {final_digest(contexts_->md5), final_digest(contexts_->sha512)};
}

std::string encode_digest(std::string_view raw, bool base64)
{
    if (base64) {
        return encode_base64(raw);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * raw.size());
    for (const char byte : raw) {
        // Where char is signed, a byte such as 0xff would be negative and index outside the
        // digits; as unsigned it gives 15 and 15, so "ff".
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0x0f]);
    }
    return text;
}

// A digest that was not asked for comes back as an empty string, not as an error.
support::Result<FileDigests> calc_digests(const std::filesystem::path& path, bool md5, bool sha512)
{
    auto reader = DigestReader::open(path, md5, sha512);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    if (auto read = reader->read_to(std::nullopt); !read) {
        return std::unexpected(read.error());
    }
    return reader->finish();
}

support::Result<std::string> calc_md5(const std::filesystem::path& path, bool base64)
{
    const auto digests = calc_digests(path, true, false);
    if (!digests) {
        return std::unexpected(digests.error());
    }
    return encode_digest(digests->md5, base64);
}

support::Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64)
{
    const auto digests = calc_digests(path, false, true);
    if (!digests) {
        return std::unexpected(digests.error());
    }
    return encode_digest(digests->sha512, base64);
}

} // namespace util
