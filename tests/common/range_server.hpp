// A file server on 127.0.0.1 for download tests. It serves in-memory bodies with byte ranges, and
// a test may take over the answer to any request to cut a stream, ignore Range or send an error
// page. Header-only; the server runs on its own threads and stops when the object goes.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/loopback.hpp"
#include "common/server_thread.hpp"

namespace test_server {

// What the server saw of one request, recorded before it answers. Requests that the library
// refuses before routing (a Range it cannot read gets 416) are not seen.
struct SeenRequest {
    std::string target; // path and query as the request line had them
    std::string path;
    std::string range; // the Range header, empty when absent
    httplib::Headers headers;
};

// A byte range as the server reads it from "bytes=a-b" or "bytes=a-".
struct RangeRequest {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

[[nodiscard]] inline std::optional<RangeRequest> parse_range(const std::string& header)
{
    unsigned long long first = 0;
    unsigned long long last = 0;
    int consumed = 0;
    if (std::sscanf(header.c_str(), "bytes=%llu-%llu%n", &first, &last, &consumed) == 2 &&
        static_cast<std::size_t>(consumed) == header.size()) {
        return RangeRequest{first, last};
    }
    if (std::sscanf(header.c_str(), "bytes=%llu-%n", &first, &consumed) == 1 &&
        static_cast<std::size_t>(consumed) == header.size()) {
        return RangeRequest{first, std::nullopt};
    }
    return std::nullopt;
}

// Sends `body` (or its first `cut_after` bytes, then drops the connection mid-body).
inline void send_body(httplib::Response& response, std::string body, int status,
                      std::optional<std::size_t> cut_after = std::nullopt)
{
    response.status = status;
    const std::size_t length = body.size();
    const std::size_t cut = cut_after.value_or(length);
    response.set_content_provider(
        length, "application/octet-stream",
        [body = std::move(body), cut](std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
            if (offset >= cut) {
                return false;
            }
            const std::size_t count = std::min({wanted, cut - offset, std::size_t{16 * 1024}});
            sink.write(body.data() + offset, count);
            return true;
        });
}

// The ordinary answer of a file server: 206 with Content-Range for a satisfiable Range, 416 for one
// that starts past the end, 200 with the whole body without Range.
inline void answer_file(const httplib::Request& request, httplib::Response& response, const std::string& body,
                        std::optional<std::size_t> cut_after = std::nullopt)
{
    const std::string header = request.get_header_value("Range");
    if (header.empty()) {
        send_body(response, body, 200, cut_after);
        return;
    }
    const auto range = parse_range(header);
    if (!range || range->first >= body.size() || (range->last && *range->last < range->first)) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
        return;
    }
    const std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(body.size() - 1), body.size() - 1);
    response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(body.size()));
    send_body(response, body.substr(range->first, last - range->first + 1), 206, cut_after);
}

// Answers like a server that ignores Range: always 200 with the whole body.
inline void answer_whole(httplib::Response& response, const std::string& body,
                         std::optional<std::size_t> cut_after = std::nullopt)
{
    send_body(response, body, 200, cut_after);
}

// The ordinary answer of a file server that names its file's version with `etag` and honours
// If-Range: a Range whose If-Range is not that version gets the whole file, as RFC 9110 asks.
inline void answer_versioned(const httplib::Request& request, httplib::Response& response, const std::string& body,
                             const std::string& etag, std::optional<std::size_t> cut_after = std::nullopt)
{
    response.set_header("ETag", etag);
    if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag) {
        send_body(response, body, 200, cut_after);
        return;
    }
    answer_file(request, response, body, cut_after);
}

// Answers with a body of unknown length: chunked transfer, no Content-Length.
inline void answer_chunked(httplib::Response& response, std::string body, int status = 200)
{
    response.status = status;
    response.set_chunked_content_provider(
        "application/octet-stream", [body = std::move(body)](std::size_t offset, httplib::DataSink& sink) {
            if (offset < body.size()) {
                sink.write(body.data() + offset, std::min<std::size_t>(body.size() - offset, 16 * 1024));
            } else {
                sink.done();
            }
            return true;
        });
}

class RangeServer {
public:
    // Takes over one request, numbered from 0 in arrival order; returns false to leave it to the
    // ordinary file answer.
    using Fault = std::function<bool(const httplib::Request&, httplib::Response&, std::size_t index)>;

    RangeServer()
    {
        server_.Get(
            ".*", [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); });
        running_.start();
    }
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;
    ~RangeServer() { running_.stop(); }

    [[nodiscard]] int port() const { return running_.port(); }
    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(running_.port()) + std::string(path);
    }

    void put(const std::string& path, std::string body)
    {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }

    void set_fault(Fault fault)
    {
        std::lock_guard lock(mutex_);
        fault_ = std::move(fault);
    }

    [[nodiscard]] std::vector<SeenRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    [[nodiscard]] std::vector<std::string> ranges() const
    {
        std::vector<std::string> result;
        for (const auto& request : requests()) {
            result.push_back(request.range);
        }
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response)
    {
        // The library would apply Range to our answer a second time; ranges are answered here.
        const_cast<httplib::Request&>(request).ranges.clear();
        Fault fault;
        std::optional<std::string> body;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.target, request.path, request.get_header_value("Range"), request.headers});
            fault = fault_;
            if (const auto found = files_.find(request.path); found != files_.end()) {
                body = found->second;
            }
        }
        const std::size_t index = next_index_++;
        if (fault && fault(request, response, index)) {
            return;
        }
        if (!body) {
            response.status = 404;
            response.set_content("<html><body>not found</body></html>", "text/html");
            return;
        }
        answer_file(request, response, *body);
    }

    httplib::Server server_;
    test_server::ServerThread running_{server_};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    Fault fault_;
    std::vector<SeenRequest> seen_;
    std::atomic<std::size_t> next_index_{0};
};

// A port that reads each request's head and closes the connection without a word, so every
// request to it fails before any response: a transport error. Keeps the request lines it read,
// which also shows targets that the library's server would refuse (a second "?" in the query).
class SilentPort {
public:
    SilentPort()
    {
        std::tie(socket_, port_) = test_net::loopback_socket(16);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(socket_, nullptr, nullptr);
                if (client < 0 || stopping_) {
                    if (client >= 0) {
                        ::close(client);
                    }
                    return;
                }
                ++accepted_;
                const timeval limit{2, 0};
                ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                std::string head;
                char buffer[4096];
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        break;
                    }
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                {
                    std::lock_guard lock(mutex_);
                    request_lines_.push_back(head.substr(0, head.find("\r\n")));
                }
                ::close(client);
            }
        });
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    ~SilentPort()
    {
        stopping_ = true;
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        thread_.join();
    }

    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    [[nodiscard]] int accepted() const { return accepted_; }
    [[nodiscard]] std::vector<std::string> request_lines() const
    {
        std::lock_guard lock(mutex_);
        return request_lines_;
    }

private:
    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> request_lines_;
};

} // namespace test_server
