// Ed25519 release signatures through OpenSSL's EVP interface: verification for the installer (the
// maker's private key lives with the publishing tool, tools/private_key.hpp). A release is signed as a whole: the
// signature covers the feed's exact bytes, bound to its purpose and the product's appId, and the feed's SHA-512 digests
// then cover every file. Any thread; every failure says what was wrong.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

struct evp_pkey_st;

namespace util {

struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
using KeyHandle = std::unique_ptr<evp_pkey_st, KeyDeleter>;

class PublicKey {
public:
    // Base64 of the key's 32 raw bytes, the form of the build setting.
    [[nodiscard]] static support::Result<PublicKey> from_base64(std::string_view text);
    [[nodiscard]] std::string to_base64() const;

    // Copies share the key, which OpenSSL counts and never changes.
    PublicKey(const PublicKey& other);
    PublicKey& operator=(const PublicKey& other);
    PublicKey(PublicKey&&) noexcept = default;
    PublicKey& operator=(PublicKey&&) noexcept = default;
    ~PublicKey() = default;

    // `signature` is Base64 of the 64-byte signature over feed_signature_message(app_id, feed).
    [[nodiscard]] support::Result<void> verify_feed(std::string_view app_id, std::string_view feed,
                                                    std::string_view signature) const;

private:
    explicit PublicKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

// What a feed signature covers: a fixed text naming the purpose, the appId, then the feed's bytes,
// NUL between them, so a signature made for one product or purpose verifies for no other.
[[nodiscard]] std::string feed_signature_message(std::string_view app_id, std::string_view feed);

// The key every feed must be signed with: none (releases are not checked), a key, or the
// error of a malformed setting, which must fail every check rather than pass unsigned files.
using SigningKey = support::Result<std::optional<PublicKey>>;

// The key this installer was built with (the build setting INSTALLER_SIGNING_PUBLIC_KEY).
[[nodiscard]] SigningKey built_in_signing_key();

// Reads a setting's text as built_in_signing_key does: empty means no key.
[[nodiscard]] SigningKey signing_key_from_setting(std::string_view setting);

} // namespace util
