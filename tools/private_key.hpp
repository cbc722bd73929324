// The maker's Ed25519 signing key, for the publishing tool only: the installer verifies and never
// holds a private key (util/signature.hpp). Any thread; every failure says what was wrong.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "util/signature.hpp"

namespace publish {

class PrivateKey {
public:
    [[nodiscard]] static support::Result<PrivateKey> generate();
    // A PEM file holding an Ed25519 private key; any other kind of key is refused by name, and so is
    // a file that its group or others may read.
    [[nodiscard]] static support::Result<PrivateKey> load(const std::filesystem::path& path);
    // Writes PEM to a new file that only its owner may read; an existing file is never replaced.
    [[nodiscard]] support::Result<void> save(const std::filesystem::path& path) const;

    [[nodiscard]] support::Result<util::PublicKey> public_key() const;
    // Base64 of the signature over util::feed_signature_message(app_id, feed).
    [[nodiscard]] support::Result<std::string> sign_feed(std::string_view app_id, std::string_view feed) const;

private:
    explicit PrivateKey(util::KeyHandle key) : key_(std::move(key)) {}
    util::KeyHandle key_;
};

} // namespace publish
