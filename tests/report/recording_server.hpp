// Test helper: a configuration endpoint and a report server on 127.0.0.1 that remember every
// request, form parts in the order they came, and answer as the test says. Runs on its own threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/server_thread.hpp"

namespace report_test {

// Holds copies, so a test can look at a request after its handler has returned.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target; // path and raw query as sent
    httplib::Params params;
    httplib::Headers headers;
    std::vector<httplib::MultipartFormData> parts; // in the order of the body
    std::string content_type;
};

// Handlers run on server threads while the test sets answers and reads requests, so mutex_ guards
// the recorded requests, the prepared answers and stopping_.
class RecordingServer {
public:
    static constexpr const char* config_path = "/bugreport/BugReport.php";
    static constexpr const char* upload_path = "/upload";
    // Both answer only when the server goes away, or after a long while: for the time limits.
    static constexpr const char* stalled_config_path = "/stalled/BugReport.php";
    static constexpr const char* stalled_upload_path = "/stalled/upload";

    RecordingServer()
    {
        server_.Get(config_path, [this](const httplib::Request& request, httplib::Response& response) {
            // record takes and releases mutex_ itself. It has to come before the lock below,
            // because std::mutex cannot be locked twice by one thread.
            record(request, {});
            std::lock_guard lock(mutex_);
            response.status = config_status_;
            response.set_content(config_body_, "application/json");
        });
        // With a ContentReader parameter the body is not read in advance; the handler has to pull
        // it through the reader.
        server_.Post(upload_path, [this](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
            record(request, read_parts(request, reader));
            std::lock_guard lock(mutex_);
            response.status = upload_status_;
            response.set_content("stored", "text/plain");
        });
        server_.Get(stalled_config_path, [this](const httplib::Request& request, httplib::Response&) {
            record(request, {});
            stall();
        });
        server_.Post(stalled_upload_path, [this](const httplib::Request& request, httplib::Response&,
                                                 const httplib::ContentReader& reader) {
            // The body is read and recorded before the stall, so the client has sent everything
            // and is left waiting for the answer only.
            record(request, read_parts(request, reader));
            stall();
        });
        // Starts after all four routes are registered, so no request can meet a half-built table.
        running_.start();
    }

    // The route handlers hold this, so a copy would have handlers that write into the original.
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    ~RecordingServer()
    {
        {
            // The lock ends with this block. A stalled handler needs mutex_ to wake from its wait,
            // so holding it during the stop would block that handler.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Without this wake-up a stalled handler would sit out its 20 seconds.
        released_.notify_all();
        running_.stop();
    }

    [[nodiscard]] std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(running_.port()) + path;
    }

    // Affects answers built after this call; a request handled earlier keeps what it was given.
    void answer_config(int status, std::string body)
    {
        std::lock_guard lock(mutex_);
        config_status_ = status;
        config_body_ = std::move(body);
    }

    void answer_upload(int status)
    {
        std::lock_guard lock(mutex_);
        upload_status_ = status;
    }

    // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
    [[nodiscard]] std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static std::vector<httplib::MultipartFormData> read_parts(const httplib::Request& request,
                                                              const httplib::ContentReader& reader)
    {
        std::vector<httplib::MultipartFormData> parts;
        // For multipart bodies the first callback opens a part and the second brings its content,
        // possibly in several pieces. Hence the append to parts.back(), which relies on a part
        // having been opened.
        if (request.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& part) {
                    parts.push_back(part);
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    parts.back().content.append(data, length);
                    return true;
                });
        } else {
            // Other bodies are read to the end and dropped, so such a request is recorded with no
            // parts.
            reader([](const char*, std::size_t) { return true; });
        }
        return parts;
    }

    void record(const httplib::Request& request, std::vector<httplib::MultipartFormData> parts)
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, request.target, request.params,
                             request.headers, std::move(parts),
                             request.get_header_value("Content-Type")});
    }

    void stall()
    {
        std::unique_lock lock(mutex_);
        // The predicate covers a stop that came before the wait as well as spurious wake-ups.
        released_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
    }

    httplib::Server server_;
    // Refers to server_ and so must be declared after it. The members below are destroyed before
    // this one, which is why the destructor stops the server in its body and does not leave that
    // to member destruction.
    test_server::ServerThread running_{server_};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    int config_status_ = 200;
    std::string config_body_ = R"({"version":2,"server_url":"http://127.0.0.1:1/unset"})";
    int upload_status_ = 200;
};

} // namespace report_test
