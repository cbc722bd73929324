// Ed25519 release signatures over a file's 64 raw SHA-512 digest bytes, through OpenSSL's EVP
// interface: the maker's keys and signing for the publishing tool, verification for the installer.
// Any thread; every failure is an Error that says what was wrong with the key or signature.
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

    // `signature` is Base64 of the 64-byte signature over `sha512`, the file's raw digest.
    [[nodiscard]] support::Result<void> verify(std::string_view sha512, std::string_view signature) const;

private:
    explicit PublicKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
    friend class PrivateKey;
};

class PrivateKey {
public:
    [[nodiscard]] static support::Result<PrivateKey> generate();
    // A PEM file holding an Ed25519 private key; any other kind of key is refused by name.
    [[nodiscard]] static support::Result<PrivateKey> load(const std::filesystem::path& path);
    // Writes PEM to a new file that only its owner may read; an existing file is never replaced.
    [[nodiscard]] support::Result<void> save(const std::filesystem::path& path) const;

    [[nodiscard]] support::Result<PublicKey> public_key() const;
    // Base64 of the signature over `sha512`, the file's raw digest.
    [[nodiscard]] support::Result<std::string> sign(std::string_view sha512) const;

private:
    explicit PrivateKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

// The key every download must be signed with: none (signatures are not checked), a key, or the
// error of a malformed setting, which must fail every check rather than pass unsigned files.
using SigningKey = support::Result<std::optional<PublicKey>>;

// The key this installer was built with (the build setting INSTALLER_SIGNING_PUBLIC_KEY).
[[nodiscard]] SigningKey built_in_signing_key();

// Reads a setting's text as built_in_signing_key does: empty means no key.
[[nodiscard]] SigningKey signing_key_from_setting(std::string_view setting);

} // namespace util
