// File digests for verifying downloads: MD5 and SHA-512 as lower-case hexadecimal or padded Base64,
// one or both in a single read of the file. Any thread; blocks while it reads the whole file.
// Fails with the system's text when the file cannot be opened or read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace util {

[[nodiscard]] support::Result<std::string> calc_md5(const std::filesystem::path& path, bool base64);
[[nodiscard]] support::Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64);

// The raw digest bytes of one pass over a file; a digest not asked for stays empty.
struct FileDigests {
    std::string md5;     // 16 bytes
    std::string sha512;  // 64 bytes
};
[[nodiscard]] support::Result<FileDigests> calc_digests(const std::filesystem::path& path, bool md5, bool sha512);

// Raw digest bytes as lower-case hexadecimal, or as Base64 when `base64`.
[[nodiscard]] std::string encode_digest(std::string_view raw, bool base64);

} // namespace util
