#include "util/digest.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "support/file_descriptor.hpp"
#include "util/base64.hpp"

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

// Each context sees every chunk as it is read, so a second digest costs no second read.
support::Result<std::vector<std::string>> digest_file(const std::filesystem::path& path,
                                                      const std::vector<const EVP_MD*>& algorithms)
{
    const support::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return support::fail(os_text(errno));
    }

    std::vector<DigestContext> contexts;
    for (const EVP_MD* algorithm : algorithms) {
        DigestContext context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
            return support::fail("cannot set up the digest");
        }
        contexts.push_back(std::move(context));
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
        for (const auto& context : contexts) {
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
        }
    }
    std::vector<std::string> digests;
    for (const auto& context : contexts) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
        unsigned int size = 0;
        EVP_DigestFinal_ex(context.get(), digest.data(), &size);
        digests.emplace_back(reinterpret_cast<const char*>(digest.data()), size);
    }
    return digests;
}

} // namespace

std::string encode_digest(std::string_view raw, bool base64)
{
    if (base64) {
        return encode_base64(raw);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * raw.size());
    for (const char byte : raw) {
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0x0f]);
    }
    return text;
}

support::Result<FileDigests> calc_digests(const std::filesystem::path& path, bool md5, bool sha512)
{
    std::vector<const EVP_MD*> algorithms;
    if (md5) {
        algorithms.push_back(EVP_md5());
    }
    if (sha512) {
        algorithms.push_back(EVP_sha512());
    }
    auto digests = digest_file(path, algorithms);
    if (!digests) {
        return std::unexpected(digests.error());
    }
    FileDigests result;
    auto next = digests->begin();
    if (md5) {
        result.md5 = std::move(*next++);
    }
    if (sha512) {
        result.sha512 = std::move(*next);
    }
    return result;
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
