// Serves an httplib server on a free port of 127.0.0.1 from its own thread, from start() until
// stop(). Owners call stop() first in their destructor, before the state their handlers use goes.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace test_server {

class ServerThread {
public:
    explicit ServerThread(httplib::Server& server) : server_(server) {}
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() { stop(); }

    void stop()
    {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // After the routes are registered; returns once the server takes connections.
    void start()
    {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string origin(const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace test_server
