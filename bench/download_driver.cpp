// The installer's side of the download benchmark: download_file as the component download runs it,
// with the installer's HTTP client profile. Prints how long it took; exits non-zero when it fails.
// The digests are timed with tools/digest-file. With --debug it logs the parts' start and end lines
// to standard error, stamped to the microsecond, to see where the time goes.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "download/download.hpp"
#include "install/http_client.hpp"
#include "support/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs download_file with a listener that keeps the last count, as the progress bar would.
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
    // Resumable as every component download is, so the records it keeps are timed too.
    auto path = download::download_file("bench", url, *client, {}, std::move(sender), directory, {}, {.resume = true});
    listener.join();
    std::printf("download_file: %.3f s, %llu bytes reported\n",
                std::chrono::duration<double>(Clock::now() - start).count(), static_cast<unsigned long long>(received));
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    const bool debug = argc == 4 && std::string_view(argv[1]) == "--debug";
    if (argc != 3 && !debug) {
        std::fprintf(stderr, "usage: bench_download [--debug] URL DIR\n");
        return 2;
    }
    if (debug) {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        support::log::configure({sink}, spdlog::level::debug);
        // After configure, which gives every output the log file's layout of whole seconds.
        sink->set_pattern("%H:%M:%S.%f [%t] %v");
    }
    const auto path = fetch(argv[argc - 2], argv[argc - 1]);
    if (!path) {
        std::fprintf(stderr, "%s\n", path.error().message().c_str());
        return 1;
    }
    return 0;
}
