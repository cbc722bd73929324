// An https server on 127.0.0.1 with a self-signed certificate of its own, which a client trusts by
// naming certificate() as its trust anchors. Header-only; needs the openssl tool (./dev setup).
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "common/server_thread.hpp"
#include "common/temp_dir.hpp"

namespace test_server {

// A certificate and key for the address 127.0.0.1, unknown to the system.
class LoopbackCertificate {
public:
    LoopbackCertificate()
    {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key() + "' -out '" + certificate() + "' 2>/dev/null";
        made_ = std::system(command.c_str()) == 0;
    }

    [[nodiscard]] bool made() const { return made_; }
    [[nodiscard]] std::string certificate() const { return (folder_.path() / "cert.pem").string(); }
    [[nodiscard]] std::string key() const { return (folder_.path() / "key.pem").string(); }

private:
    test_files::TempDir folder_;
    bool made_ = false;
};

// Every GET goes to the handler.
class TlsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit TlsServer(Handler handler)
    {
        if (!tls_.made()) {
            return;
        }
        server_ = std::make_unique<httplib::SSLServer>(tls_.certificate().c_str(), tls_.key().c_str());
        server_->Get(".*", std::move(handler));
        running_ = std::make_unique<ServerThread>(*server_);
        running_->start();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer()
    {
        if (running_) {
            running_->stop();
        }
    }

    // False when no certificate could be made; nothing listens then.
    [[nodiscard]] bool running() const { return running_ != nullptr; }
    [[nodiscard]] std::string url(const std::string& path) const { return running_->origin("https") + path; }
    [[nodiscard]] std::string certificate() const { return tls_.certificate(); }

private:
    LoopbackCertificate tls_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::unique_ptr<ServerThread> running_;
};

} // namespace test_server
