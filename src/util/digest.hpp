// File digests for verifying downloads: MD5 and SHA-512 as lower-case hexadecimal or padded Base64,
// one or both in a single read of the file, which may follow a file still being written.
// Any thread; blocks while it reads. Fails with the system's text when the file cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/file_descriptor.hpp"

namespace util {

[[nodiscard]] support::Result<std::string> calc_md5(const std::filesystem::path& path, bool base64);
[[nodiscard]] support::Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64);

// The raw digest bytes of one pass over a file; a digest not asked for stays empty.
struct FileDigests {
    std::string md5;    // 16 bytes
    std::string sha512; // 64 bytes
};
[[nodiscard]] support::Result<FileDigests> calc_digests(const std::filesystem::path& path, bool md5, bool sha512);

// One pass over a file that may still be growing: each read_to goes on from where the last one
// stopped, so bytes that are final can be hashed while later ones are still being written.
class DigestReader {
public:
    [[nodiscard]] static support::Result<DigestReader> open(const std::filesystem::path& path, bool md5, bool sha512);
    DigestReader(DigestReader&&) noexcept;
    DigestReader& operator=(DigestReader&&) noexcept;
    ~DigestReader();

    // Hashes up to byte `end` (exclusive), or up to the end of the file when absent. A file that
    // ends before `end` fails.
    [[nodiscard]] support::Result<void> read_to(std::optional<std::uint64_t> end);
    [[nodiscard]] std::uint64_t hashed() const { return hashed_; }
    // The digests of everything hashed so far.
    [[nodiscard]] FileDigests finish();

private:
    struct Contexts;
    DigestReader(support::FileDescriptor file, std::unique_ptr<Contexts> contexts);

    support::FileDescriptor file_;
    std::unique_ptr<Contexts> contexts_;
    std::uint64_t hashed_ = 0;
};

// Raw digest bytes as lower-case hexadecimal, or as Base64 when `base64`.
[[nodiscard]] std::string encode_digest(std::string_view raw, bool base64);

} // namespace util
