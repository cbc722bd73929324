#include "util/digest.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "support/file_descriptor.hpp"

namespace util {
namespace {

constexpr std::size_t chunk_size = 8192;

std::string os_text(int error)
{
    return std::system_category().message(error);
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

std::string encode(const unsigned char* bytes, unsigned int size, bool base64)
{
    if (base64) {
        std::string text(4 * ((size + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
        return text;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

support::Result<std::string> digest_file(const std::filesystem::path& path, const EVP_MD* algorithm, bool base64)
{
    const support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return support::fail(os_text(errno));
    }

    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        return support::fail("cannot set up the digest");
    }
    std::array<unsigned char, chunk_size> buffer;
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return support::fail(os_text(errno));
        }
        if (count == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return encode(digest.data(), size, base64);
}

} // namespace

support::Result<std::string> calc_md5(const std::filesystem::path& path, bool base64)
{
    return digest_file(path, EVP_md5(), base64);
}

support::Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64)
{
    return digest_file(path, EVP_sha512(), base64);
}

} // namespace util
