// The installer's side of the download benchmark: download_file alone, download_file followed by
// the SHA-512 check of the component download, or calc_sha512 alone. Prints what it did and how
// long each step took; exits non-zero when a step fails or the digest does not match.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "download/download.hpp"
#include "main/http_client.hpp"
#include "util/digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs download_file as the component download does, with a listener that keeps the last count.
support::Result<std::string> fetch(const std::string& url, const std::string& directory)
{
    auto client = installer::create_http_client(90);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto [sender, receiver] = support::make_channel<download::FileProgress>(100);
    std::uint64_t received = 0;
    std::thread listener([&received, receiver = std::move(receiver)]() mutable {
        while (auto message = receiver.receive()) {
            received = message->second;
        }
    });
    const auto start = Clock::now();
    auto path = download::download_file("bench", url, *client, {}, std::move(sender), directory);
    listener.join();
    std::printf("download_file: %.3f s, %llu bytes reported\n", seconds_since(start),
                static_cast<unsigned long long>(received));
    return path;
}

support::Result<std::string> sha512(const std::string& path)
{
    const auto start = Clock::now();
    auto digest = util::calc_sha512(path, true);
    std::printf("calc_sha512: %.3f s\n", seconds_since(start));
    return digest;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_download download URL DIR\n"
                         "       bench_download verify URL DIR SHA512_BASE64\n"
                         "       bench_download sha512 FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return usage();
    }
    const std::string_view mode = argv[1];
    if (mode == "sha512" && argc == 3) {
        const auto digest = sha512(argv[2]);
        if (!digest) {
            std::fprintf(stderr, "%s\n", digest.error().message().c_str());
            return 1;
        }
        std::printf("%s\n", digest->c_str());
        return 0;
    }
    if ((mode == "download" && argc == 4) || (mode == "verify" && argc == 5)) {
        const auto path = fetch(argv[2], argv[3]);
        if (!path) {
            std::fprintf(stderr, "%s\n", path.error().message().c_str());
            return 1;
        }
        if (mode == "download") {
            return 0;
        }
        const auto digest = sha512(*path);
        if (!digest || *digest != argv[4]) {
            std::fprintf(stderr, "digest mismatch: %s\n", digest ? digest->c_str() : digest.error().message().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
