// Prints a file's MD5 (hexadecimal) or SHA-512 (Base64) exactly as the installer checks a
// download, so the digest code can be timed against openssl dgst on the same file.
#include <cstdio>
#include <string_view>

#include "util/digest.hpp"

int main(int argc, char** argv)
{
    const std::string_view kind = argc == 3 ? argv[1] : "";
    if (kind != "md5" && kind != "sha512") {
        std::fprintf(stderr, "usage: digest-file md5|sha512 FILE\n");
        return 2;
    }
    const auto digest = kind == "md5" ? util::calc_md5(argv[2], false) : util::calc_sha512(argv[2], true);
    if (!digest) {
        std::fprintf(stderr, "digest-file: %s\n", digest.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
}
