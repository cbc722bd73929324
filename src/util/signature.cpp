/*
 * Checks Ed25519 signatures over a feed with OpenSSL and wraps the public key that does it. A key
 * setting is decoded from Base64 into a PublicKey, whose verify_feed rebuilds the signed message
 * from the product id and the feed, then checks the decoded signature against it. Each step that
 * fails returns at once with its own error, so success is reached only after the signature has
 * matched.
 */
#include "util/signature.hpp"

#include <array>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "brand/build_settings.hpp"
#include "util/base64.hpp"

void util::KeyDeleter::operator()(evp_pkey_st* key) const
{
    // Drops one reference; OpenSSL frees the key itself when the last holder lets go.
    EVP_PKEY_free(key);
}

namespace util {
namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t signature_size = 64;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Names what is signed; a new meaning for the signed bytes needs a new text, never a reuse.
constexpr std::string_view feed_context = "online-installer feed signature v1";

} // namespace

support::Result<PublicKey> PublicKey::from_base64(std::string_view text)
{
    const auto bytes = decode_base64(text);
    if (!bytes) {
        return support::fail("the public key is not Base64: {}", bytes.error());
    }
    // Checked before OpenSSL sees the bytes, so that a wrong length gets its own message. A
    // 32-byte key is 44 Base64 characters with padding.
    if (bytes->size() != key_size) {
        return support::fail("the public key has {} bytes; an Ed25519 public key has {}", bytes->size(), key_size);
    }
    KeyHandle key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
    if (!key) {
        return support::fail("the public key is not a usable Ed25519 key");
    }
    return PublicKey(std::move(key));
}

// Both handles hold the same pointer, so the count must go up by one here: each handle's deleter
// takes one reference away.
PublicKey::PublicKey(const PublicKey& other) : key_(other.key_.get())
{
    EVP_PKEY_up_ref(key_.get());
}

PublicKey& PublicKey::operator=(const PublicKey& other)
{
    if (this != &other) {
        // The new reference is taken before the old one is released. When both objects already
        // share one key, the count goes from 2 to 3 and back to 2, never touching zero.
        EVP_PKEY_up_ref(other.key_.get());
        key_.reset(other.key_.get());
    }
    return *this;
}

std::string PublicKey::to_base64() const
{
    std::array<unsigned char, key_size> bytes{};
    std::size_t size = bytes.size();
    // `size` goes in as the room available and comes out as the number of bytes written.
    EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size);
    return encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
}

std::string feed_signature_message(std::string_view app_id, std::string_view feed)
{
    std::string message;
    // The extra 2 is for the two NUL separators.
    message.reserve(feed_context.size() + app_id.size() + feed.size() + 2);
    message.append(feed_context).push_back('\0');
    // Without the separator, product "ab" with feed "c" and product "a" with feed "bc" would give
    // the same message. The feed comes last, so it needs no terminator and may hold any bytes.
    // Changing this layout makes existing signatures fail.
    message.append(app_id).push_back('\0');
    message.append(feed);
    return message;
}

support::Result<void> PublicKey::verify_feed(std::string_view app_id, std::string_view feed,
                                             std::string_view signature) const
{
    if (signature.empty()) {
        return support::fail("the feed is not signed");
    }
    const auto bytes = decode_base64(signature);
    if (!bytes) {
        return support::fail("the feed's signature is not Base64: {}", bytes.error());
    }
    if (bytes->size() != signature_size) {
        return support::fail("the feed's signature has {} bytes; an Ed25519 signature has {}", bytes->size(),
                             signature_size);
    }
    const std::string message = feed_signature_message(app_id, feed);
    DigestContext context(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
    // digest for it.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
        return support::fail("cannot set up the signature check");
    }
    // Ed25519 is verified in one call over the whole message, not in pieces. Only 1 means a match;
    // 0 and negative results are both refused.
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        return support::fail("the feed's signature does not match the feed, the product {} and the key", app_id);
    }
    return {};
}

SigningKey signing_key_from_setting(std::string_view setting)
{
    // An empty setting is a success holding no key, which callers must tell apart from the error
    // below.
    if (setting.empty()) {
        return std::nullopt;
    }
    auto key = PublicKey::from_base64(setting);
    if (!key) {
        return support::fail("The signing key built into this installer is malformed ({}); it cannot install anything",
                             key.error());
    }
    return std::optional<PublicKey>(std::move(*key));
}

SigningKey built_in_signing_key()
{
    return signing_key_from_setting(brand::signing_public_key);
}

} // namespace util
