// File digests for verifying downloads: MD5 and SHA-512 as lower-case hexadecimal or padded Base64.
// Any thread; blocks while it reads the whole file. Fails with the system's text when the file
// cannot be opened or read.
#pragma once

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace util {

[[nodiscard]] support::Result<std::string> calc_md5(const std::filesystem::path& path, bool base64);
[[nodiscard]] support::Result<std::string> calc_sha512(const std::filesystem::path& path, bool base64);

} // namespace util
