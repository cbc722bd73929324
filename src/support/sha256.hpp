// SHA-256 of bytes that arrive in pieces, as piece hashes and tree manifests name contents. One
// hasher per thread; it owns its OpenSSL context and starts over after each digest.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace support {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void add(std::span<const char> bytes);
    void add(std::string_view bytes) { add(std::span<const char>(bytes.data(), bytes.size())); }
    // The digest of everything added since the last one; the next add starts a new digest.
    [[nodiscard]] Sha256Digest finish();
    // Drops what was added since the last digest.
    void restart();

    [[nodiscard]] static Sha256Digest of(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, as feeds and manifests write digests.
[[nodiscard]] std::string to_hex(const Sha256Digest& digest);

} // namespace support
