/*
 * Wraps one OpenSSL digest context behind a pointer, so that users of the header see no OpenSSL
 * types. The context is ready for input from construction on, add() may be called any number of
 * times, and finish() and restart() both start the context again.
 */
#include "support/sha256.hpp"

#include <new>

#include <openssl/evp.h>

namespace support {

struct Sha256::Context {
    Context() : digest(EVP_MD_CTX_new())
    {
        if (digest == nullptr) {
            throw std::bad_alloc();
        }
        start();
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { EVP_MD_CTX_free(digest); }

    void start() { EVP_DigestInit_ex(digest, EVP_sha256(), nullptr); }

    EVP_MD_CTX* digest;
};

Sha256::Sha256() : context_(std::make_unique<Context>())
{
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::add(std::span<const char> bytes)
{
    EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->digest, digest.data(), &length);
    // A finalised context takes no more input until it is initialised again, so the next add()
    // depends on this call.
    context_->start();
    return digest;
}

void Sha256::restart()
{
    context_->start();
}

Sha256Digest Sha256::of(std::string_view bytes)
{
    Sha256 hasher;
    hasher.add(bytes);
    return hasher.finish();
}

std::string to_hex(const Sha256Digest& digest)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        // High nibble first: 0xA5 becomes "a5".
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

} // namespace support
