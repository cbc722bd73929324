// An http server on 127.0.0.1 that records every request it gets (form parts in the order they
// came) and answers each path as the test says: a fixed answer, or none until it goes away.
// Header-only; the server runs on its own threads and stops when the object goes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/server_thread.hpp"

namespace test_server {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target; // path and raw query as sent
    httplib::Params params;
    httplib::Headers headers;
    std::string body;                              // empty for a multipart form
    std::vector<httplib::MultipartFormData> parts; // in the order of the body
    std::string content_type;

    // The first value of a header, empty when there is none.
    [[nodiscard]] std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found != headers.end() ? found->second : std::string();
    }
};

class RecordingServer {
public:
    // Until a test says otherwise, every request gets 404.
    RecordingServer()
    {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            record(request, {}, {});
            answer(request, response);
        });
        server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
            std::string body;
            auto parts = read_parts(request, reader, body);
            record(request, std::move(body), std::move(parts));
            answer(request, response);
        });
        running_.start();
    }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;
    ~RecordingServer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        running_.stop();
    }

    [[nodiscard]] int port() const { return running_.port(); }
    [[nodiscard]] std::string origin() const { return running_.origin(); }
    [[nodiscard]] std::string url(const std::string& path) const { return running_.origin() + path; }
    // "127.0.0.1:<port>", as proxy settings name a server.
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(running_.port()); }

    // Requests to `path` (any method) get this answer from now on; an empty body sends none.
    void answer(const std::string& path, int status, std::string body = {}, std::string content_type = "text/plain")
    {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, std::move(body), std::move(content_type), false};
    }
    // The same for every path the test named no answer for.
    void answer_others(int status, std::string body = {}, std::string content_type = "text/plain")
    {
        std::lock_guard lock(mutex_);
        others_ = {status, std::move(body), std::move(content_type), false};
    }
    // Requests to `path` get no answer until the server goes away, or a long while has passed:
    // for the time limits of a client.
    void stall(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        answers_[path] = {0, {}, {}, true};
    }

    [[nodiscard]] std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The request targets in arrival order.
    [[nodiscard]] std::vector<std::string> targets() const
    {
        std::vector<std::string> result;
        for (const auto& request : requests()) {
            result.push_back(request.target);
        }
        return result;
    }

private:
    struct Answer {
        int status = 404;
        std::string body = "not found";
        std::string content_type = "text/plain";
        bool stalled = false;
    };

    static std::vector<httplib::MultipartFormData> read_parts(const httplib::Request& request,
                                                              const httplib::ContentReader& reader, std::string& body)
    {
        std::vector<httplib::MultipartFormData> parts;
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
            reader([&](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
        }
        return parts;
    }

    void record(const httplib::Request& request, std::string body, std::vector<httplib::MultipartFormData> parts)
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, request.target, request.params, request.headers,
                             std::move(body), std::move(parts), request.get_header_value("Content-Type")});
    }

    void answer(const httplib::Request& request, httplib::Response& response)
    {
        std::unique_lock lock(mutex_);
        const auto found = answers_.find(request.path);
        const Answer answer = found != answers_.end() ? found->second : others_;
        if (answer.stalled) {
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
            return;
        }
        response.status = answer.status;
        if (!answer.body.empty()) {
            response.set_content(answer.body, answer.content_type);
        }
    }

    httplib::Server server_;
    ServerThread running_{server_};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    Answer others_;
    std::vector<RecordedRequest> requests_;
};

} // namespace test_server
