// A server on 127.0.0.1 whose answers never end, and the peak memory of this process, for tests
// that a client stops receiving what it will not use. Header-only; the server runs on its own threads.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "common/server_thread.hpp"

namespace test_server {

// Every GET gets 200 and a chunked body that goes on until the client hangs up. A cap far beyond
// any limit under test keeps a client that never stops from filling the machine.
class EndlessBodyServer {
public:
    static constexpr std::uint64_t cap = 64ull * 1024 * 1024;

    explicit EndlessBodyServer(std::string content_type = "text/plain")
    {
        server_.Get(".*", [this, content_type](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(content_type, [this](std::size_t, httplib::DataSink& sink) {
                // Looks like the start of a document, so only its size can give it away.
                static const std::string block = "# " + std::string(64 * 1024 - 3, 'x') + "\n";
                if (sent_ >= cap) {
                    sink.done();
                    return true;
                }
                if (!sink.write(block.data(), block.size())) {
                    return false;
                }
                sent_ += block.size();
                return true;
            });
        });
        running_.start();
    }
    EndlessBodyServer(const EndlessBodyServer&) = delete;
    EndlessBodyServer& operator=(const EndlessBodyServer&) = delete;
    ~EndlessBodyServer() { running_.stop(); }

    [[nodiscard]] std::string url(const std::string& path) const { return running_.origin() + path; }

    // What went into the connection; the client's socket buffers hold some of it unread.
    [[nodiscard]] std::uint64_t bytes_sent() const { return sent_; }

private:
    httplib::Server server_;
    test_server::ServerThread running_{server_};
    std::atomic<std::uint64_t> sent_ = 0;
};

} // namespace test_server

namespace test_memory {

// The most memory this process held at once since the object was made, beyond what it held then.
// Linux only: "5" in /proc/self/clear_refs restarts the kernel's peak count.
class PeakGrowth {
public:
    PeakGrowth()
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        available_ = reset.good();
        baseline_ = status_kib("VmRSS:").value_or(0);
    }

    // Nothing when the peak cannot be restarted or read here.
    [[nodiscard]] std::optional<std::uint64_t> bytes() const
    {
        const auto peak = status_kib("VmHWM:");
        if (!available_ || !peak) {
            return std::nullopt;
        }
        return (std::max(*peak, baseline_) - baseline_) * 1024;
    }

private:
    static std::optional<std::uint64_t> status_kib(const std::string& field)
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field)) {
                return std::stoull(line.substr(field.size()));
            }
        }
        return std::nullopt;
    }

    bool available_ = false;
    std::uint64_t baseline_ = 0;
};

} // namespace test_memory
