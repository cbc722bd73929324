#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log_capture.hpp"
#include "common/loopback.hpp"
#include "common/server_thread.hpp"
#include "common/tls_server.hpp"
#include "support/http.hpp"
#include "support/task.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::http::Client;
using support::http::ClientConfig;
using support::http::ErrorKind;
using support::http::FormPart;
using support::http::Request;
using support::http::ResponseHead;

namespace {

// A server on 127.0.0.1 with the routes a test gives it before start(). Handlers that stall use
// pause(), which ends early when the server goes, so no test waits for a stalled handler.
class LocalServer {
public:
    explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server))
    {
        server_->set_socket_options([this](int socket) {
            ++connections;
            httplib::default_socket_options(socket);
        });
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    ~LocalServer()
    {
        released_ = true;
        running_.stop();
    }

    httplib::Server* operator->() { return server_.get(); }

    void start() { running_.start(); }

    [[nodiscard]] std::string url(const std::string& path, const std::string& scheme = "http") const
    {
        return running_.origin(scheme) + path;
    }

    void pause(std::chrono::milliseconds duration) const
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (!released_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
    }

    std::atomic<int> connections = 0;

private:
    std::unique_ptr<httplib::Server> server_;
    test_server::ServerThread running_{*server_};
    std::atomic<bool> released_ = false;
};

// Answers one request with an empty 200 and keeps the request exactly as its bytes arrived.
class RawCapture {
public:
    RawCapture()
    {
        std::tie(listener_, port_) = test_net::loopback_socket(1);
        thread_ = std::thread([this] { serve_one(); });
    }
    RawCapture(const RawCapture&) = delete;
    RawCapture& operator=(const RawCapture&) = delete;
    ~RawCapture()
    {
        ::shutdown(listener_, SHUT_RDWR); // wakes accept() when no request came
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }

    [[nodiscard]] std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // The head up to its blank line, and the body after it.
    [[nodiscard]] std::pair<std::string, std::string> request()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        const auto end = captured_.find("\r\n\r\n");
        return {captured_.substr(0, end + 2), end == std::string::npos ? "" : captured_.substr(end + 4)};
    }

private:
    void serve_one()
    {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        char buffer[4096];
        std::size_t expected = std::string::npos;
        while (captured_.size() < expected) {
            const auto count = ::read(connection, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            captured_.append(buffer, static_cast<std::size_t>(count));
            const auto end = captured_.find("\r\n\r\n");
            if (end != std::string::npos && expected == std::string::npos) {
                const auto at = captured_.find("Content-Length: ");
                expected = end + 4 + (at < end ? std::stoul(captured_.substr(at + 16)) : 0);
            }
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        static_cast<void>(::write(connection, answer.data(), answer.size()));
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string captured_;
};

Client make_client(ClientConfig config = {})
{
    auto client = Client::create(std::move(config));
    if (!client) {
        throw std::runtime_error(client.error().message());
    }
    return *client;
}

// Streams `pieces` pieces of `piece` bytes, `gap` apart, as a chunked body.
void stream_slowly(const LocalServer& server, httplib::Response& response, int pieces, std::chrono::milliseconds gap,
                   std::string piece = "0123456789")
{
    response.set_chunked_content_provider(
        "text/plain", [&server, pieces, gap, piece, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
            if (sent == pieces) {
                sink.done();
                return true;
            }
            if (sent++ > 0) {
                server.pause(gap);
            }
            return sink.write(piece.data(), piece.size());
        });
}

} // namespace

TEST(HttpClient, DeliversTheHeadBeforeTheBodyAndTheBodyInChunks)
{
    LocalServer server;
    server->Get("/stream", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-First", "one");
        stream_slowly(server, response, 3, 50ms, "piece");
    });
    server.start();

    std::vector<std::string> events;
    const auto head = make_client().send(
        {.url = server.url("/stream")},
        [&](const ResponseHead& head) {
            events.push_back("head " + std::to_string(head.status) + " " +
                             std::string(head.header("x-first").value_or("?")));
            return true;
        },
        [&](std::string_view chunk) {
            events.emplace_back(chunk);
            return true;
        });

    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->url, server.url("/stream"));
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 one", "piece", "piece", "piece"}));
}

// curl 7.88 still hands the body over in pieces of at most 16 KiB, whatever it reads at a time, so
// what shows is the body itself, through handles whose buffer grows and shrinks between requests.
TEST(HttpClient, AReceiveBufferOfARequestsOwnKeepsTheBodyWholeOnAHandleUsedAgain)
{
    LocalServer server;
    std::string body(2 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    server->Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    server.start();
    const Client client = make_client();

    for (const std::size_t receive_buffer : {std::size_t{512 * 1024}, std::size_t{0}, std::size_t{256 * 1024}}) {
        std::string received;
        const auto head =
            client.send({.url = server.url("/big"), .receive_buffer = receive_buffer}, {}, [&](std::string_view chunk) {
                received.append(chunk);
                return true;
            });
        ASSERT_TRUE(head) << head.error().message;
        EXPECT_TRUE(received == body) << receive_buffer << ": " << received.size() << " bytes";
    }
}

TEST(HttpClient, FetchGivesStatusHeadersAndBodyOfAnyStatus)
{
    LocalServer server;
    server->Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("<html>gone</html>", "text/html; charset=ISO-8859-1");
    });
    server.start();

    const auto response = make_client().fetch({.url = server.url("/missing")});

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.status, 404);
    EXPECT_EQ(response->head.header("Content-Type"), "text/html; charset=ISO-8859-1");
    EXPECT_EQ(response->head.header("content-length"), "17");
    EXPECT_EQ(response->body, "<html>gone</html>");
}

TEST(HttpClient, HandlersThatReturnFalseEndTheTransferWithoutAnError)
{
    LocalServer server;
    server->Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        stream_slowly(server, response, 100, 20ms);
    });
    server.start();
    const Client client = make_client();

    int chunks = 0;
    const auto stopped_at_head = client.send(
        {.url = server.url("/big")}, [](const ResponseHead&) { return false; },
        [&](std::string_view) { return ++chunks, true; });
    ASSERT_TRUE(stopped_at_head) << stopped_at_head.error().message;
    EXPECT_EQ(stopped_at_head->status, 200);
    EXPECT_EQ(chunks, 0);

    const auto stopped_at_chunk =
        client.send({.url = server.url("/big")}, {}, [&](std::string_view) { return ++chunks < 2; });
    ASSERT_TRUE(stopped_at_chunk) << stopped_at_chunk.error().message;
    EXPECT_EQ(chunks, 2);
}

TEST(HttpClient, AnExceptionFromAHandlerComesOutOfTheCallAndTheClientStaysUsable)
{
    LocalServer server;
    server->Get(
        "/", [](const httplib::Request&, httplib::Response& response) { response.set_content("body", "text/plain"); });
    server.start();
    const Client client = make_client();

    EXPECT_THROW(
        static_cast<void>(client.send({.url = server.url("/")}, {},
                                      [](std::string_view) -> bool { throw std::runtime_error("disk full"); })),
        std::runtime_error);
    const auto again = client.fetch({.url = server.url("/")});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->body, "body");
}

TEST(HttpClient, FailuresBeforeTheHeadAreTransportErrorsAndAfterItStreamErrors)
{
    LocalServer server;
    server->Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              return false; // drops the connection mid-body
                                          }
                                          const std::string part(100, 'x');
                                          return sink.write(part.data(), part.size());
                                      });
    });
    server.start();
    const std::string refused = "http://127.0.0.1:" + std::to_string(test_net::closed_port()) + "/";

    struct Case {
        std::string url;
        support::http::Headers headers;
        ErrorKind kind;
        std::string message_part;
        std::size_t body_bytes;
    };
    const std::vector<Case> cases = {
        {refused, {}, ErrorKind::transport, "Failed to connect", 0},
        {server.url("/cut"), {}, ErrorKind::stream, "900 bytes remaining", 100},
        {"not a url", {}, ErrorKind::transport, "invalid URL", 0},
        {"ftp://127.0.0.1/file", {}, ErrorKind::transport, "unsupported scheme", 0},
        {server.url("/cut"), {{"X-Injected", "a\r\nHost: evil"}}, ErrorKind::transport, "invalid value", 0},
        {server.url("/cut"), {{"Bad Name", "a"}}, ErrorKind::transport, "invalid header name", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::size_t received = 0;
        const auto result = make_client().send({.url = c.url, .headers = c.headers}, {}, [&](std::string_view chunk) {
            received += chunk.size();
            return true;
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        EXPECT_EQ(received, c.body_bytes);
    }
}

TEST(HttpClient, ReadLimitCatchesAStallButNotASlowSteadyBody)
{
    LocalServer server;
    server->Get("/steady", [&](const httplib::Request&, httplib::Response& response) {
        stream_slowly(server, response, 8, 300ms); // 2.1 s in all, never 1 s quiet
    });
    server->Get("/gap", [&](const httplib::Request&, httplib::Response& response) {
        stream_slowly(server, response, 2, 2000ms);
    });
    server->Get("/stall-body",
                [&](const httplib::Request&, httplib::Response& response) { stream_slowly(server, response, 2, 10s); });
    server->Get("/stall-head", [&](const httplib::Request&, httplib::Response& response) {
        server.pause(10s);
        response.set_content("late", "text/plain");
    });
    server.start();
    const Client client = make_client({.read_timeout = 1s});

    const auto steady = client.fetch({.url = server.url("/steady")});
    ASSERT_TRUE(steady) << steady.error().message;
    EXPECT_EQ(steady->body.size(), 80u);

    // Time the caller spends on a chunk (a full progress channel, say) is not the server's silence:
    // the second piece comes 2 s after the first, but only 0.5 s after the caller is done with it.
    std::string received;
    const auto slow_reader = client.send({.url = server.url("/gap")}, {}, [&](std::string_view chunk) {
        if (received.empty()) {
            std::this_thread::sleep_for(1500ms);
        }
        received += chunk;
        return true;
    });
    ASSERT_TRUE(slow_reader) << slow_reader.error().message;
    EXPECT_EQ(received,
              "0123456789"
              "0123456789");

    struct Case {
        std::string path;
        ErrorKind kind;
    };
    for (const auto& c : {Case{"/stall-body", ErrorKind::stream}, Case{"/stall-head", ErrorKind::transport}}) {
        SCOPED_TRACE(c.path);
        const auto started = std::chrono::steady_clock::now();
        const auto stalled = client.fetch({.url = server.url(c.path)});
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().kind, c.kind);
        EXPECT_NE(stalled.error().message.find("Timeout was reached"), std::string::npos) << stalled.error().message;
        EXPECT_GE(waited, 1s);
        EXPECT_LT(waited, 8s);
    }
}

TEST(HttpClient, TotalLimitEndsEvenASteadyTransfer)
{
    LocalServer server;
    server->Get("/steady", [&](const httplib::Request&, httplib::Response& response) {
        stream_slowly(server, response, 50, 100ms);
    });
    server.start();

    const auto result = make_client({.total_timeout = 500ms}).fetch({.url = server.url("/steady")});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::stream);
    EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST(HttpClient, FollowsUpToTenRedirectsWithTheUserAgentOnEveryHop)
{
    LocalServer server;
    std::mutex mutex;
    std::vector<std::string> agents;
    server->Get(R"(/hop/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            agents.push_back(request.get_header_value("User-Agent"));
        }
        const int left = std::stoi(request.matches[1]);
        if (left == 0) {
            response.set_content("arrived", "text/plain");
            return;
        }
        // Relative and absolute locations alike.
        response.set_redirect(
            left % 2 ? "/hop/" + std::to_string(left - 1) : server.url("/hop/" + std::to_string(left - 1)),
            left % 3 ? 302 : 301);
    });
    server.start();
    const Client client = make_client({.user_agent = "Tester/1.0 (fixed)"});

    const auto ten = client.fetch({.url = server.url("/hop/10")});
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->head.status, 200);
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->head.url, server.url("/hop/0"));
    EXPECT_EQ(agents, std::vector<std::string>(11, "Tester/1.0 (fixed)"));

    const auto eleven = client.fetch({.url = server.url("/hop/11")});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, ErrorKind::transport);
    EXPECT_NE(eleven.error().message.find("redirects"), std::string::npos) << eleven.error().message;
}

TEST(HttpClient, SendsItsOwnHeadersAndTheCallersInOrderWithoutAskingForCompression)
{
    struct Case {
        std::optional<std::string> agent;
        std::string agent_line;
    };
    for (const auto& c : {Case{"Agent/2 (x; y)", "\r\nUser-Agent: Agent/2 (x; y)\r\n"}, Case{std::nullopt, ""}}) {
        SCOPED_TRACE(c.agent.value_or("no agent"));
        RawCapture server;
        const auto response =
            make_client({.user_agent = c.agent})
                .fetch({.url = server.url("/file?t=1"),
                        .headers = {{"Range", "bytes=0-"}, {"X-Order", "1"}, {"X-Second", "2"}, {"X-Empty", ""}}});
        ASSERT_TRUE(response) << response.error().message;
        const auto [head, body] = server.request();
        EXPECT_TRUE(head.starts_with("GET /file?t=1 HTTP/1.1\r\n")) << head;
        EXPECT_TRUE(head.ends_with("\r\nRange: bytes=0-\r\nX-Order: 1\r\nX-Second: 2\r\nX-Empty:\r\n")) << head;
        EXPECT_EQ(head.find("User-Agent"), c.agent ? head.find(c.agent_line) + 2 : std::string::npos) << head;
        EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
    }
}

TEST(HttpClient, PostsMultipartFormsAsAServerReceivesThem)
{
    const std::string gzip_bytes("\x1f\x8b\x08\x00\0\0\0\0\x00\x03", 10);
    FormPart typed = FormPart::file("typed", "data.bin", "raw");
    typed.content_type = "application/x-custom";
    const std::vector<FormPart> form = {
        FormPart::text("app_id", "com.example.app.installer"),
        FormPart::text("empty", ""),
        FormPart::text("quote\"d", "x"),
        FormPart::file("upload1", "com.example.app.installer-mac.zip", gzip_bytes),
        FormPart::file("notes", "notes.txt", "plain words"),
        typed,
    };
    struct Expected {
        std::string name, content, filename, content_type;
    };
    const std::vector<Expected> expected = {
        {"app_id", "com.example.app.installer", "", ""},
        {"empty", "", "", ""},
        {"quote%22d", "x", "", ""},
        {"upload1", gzip_bytes, "com.example.app.installer-mac.zip", ""},
        {"notes", "plain words", "notes.txt", ""},
        {"typed", "raw", "data.bin", "application/x-custom"},
    };

    LocalServer server;
    httplib::Request seen;
    server->Post("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        seen = request;
        response.status = 201;
    });
    server.start();
    const auto response = make_client().fetch({.url = server.url("/upload"), .form = form});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.status, 201);
    EXPECT_EQ(seen.method, "POST");
    ASSERT_EQ(seen.files.size(), expected.size());
    for (const auto& part : expected) {
        SCOPED_TRACE(part.name);
        ASSERT_TRUE(seen.has_file(part.name));
        const auto received = seen.get_file_value(part.name);
        EXPECT_EQ(received.content, part.content);
        EXPECT_EQ(received.filename, part.filename);
        EXPECT_EQ(received.content_type, part.content_type);
    }

    // The same form as bytes on the wire: parts in order, a Content-Type line only where given.
    RawCapture raw;
    ASSERT_TRUE(make_client().fetch({.url = raw.url("/upload"), .form = form}));
    const auto [head, body] = raw.request();
    const std::string type_line = "\r\nContent-Type: multipart/form-data; boundary=";
    ASSERT_NE(head.find(type_line), std::string::npos) << head;
    const auto boundary_start = head.find(type_line) + type_line.size();
    const std::string delimiter =
        "--" + head.substr(boundary_start, head.find("\r\n", boundary_start) - boundary_start);
    std::vector<std::string> sections;
    for (auto at = body.find(delimiter); at != std::string::npos;) {
        const auto next = body.find(delimiter, at + delimiter.size());
        if (next == std::string::npos) {
            EXPECT_EQ(body.substr(at), delimiter + "--\r\n");
            break;
        }
        sections.push_back(body.substr(at + delimiter.size(), next - at - delimiter.size()));
        at = next;
    }
    ASSERT_EQ(sections.size(), expected.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        std::string headers = "\r\nContent-Disposition: form-data; name=\"" + expected[i].name + "\"" +
                              (expected[i].filename.empty() ? "" : "; filename=\"" + expected[i].filename + "\"") +
                              "\r\n";
        if (!expected[i].content_type.empty()) {
            EXPECT_NE(sections[i].find("\r\nContent-Type: " + expected[i].content_type + "\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(sections[i].find("Content-Type"), std::string::npos) << sections[i];
        }
        EXPECT_NE(sections[i].find(headers), std::string::npos) << sections[i];
        EXPECT_TRUE(sections[i].ends_with("\r\n\r\n" + expected[i].content + "\r\n")) << sections[i];
    }
}

TEST(HttpClient, RedirectedPostsKeepTheirBodyOnlyFor307And308)
{
    LocalServer server;
    std::string final_method;
    std::size_t final_parts = 0;
    server->Post(R"(/move/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_redirect("/final", std::stoi(request.matches[1]));
    });
    const auto record = [&](const httplib::Request& request, httplib::Response&) {
        final_method = request.method;
        final_parts = request.files.size();
    };
    server->Get("/final", record);
    server->Post("/final", record);
    server.start();

    struct Case {
        int status;
        std::string method;
        std::size_t parts;
    };
    for (const auto& c :
         {Case{301, "GET", 0}, Case{302, "GET", 0}, Case{303, "GET", 0}, Case{307, "POST", 1}, Case{308, "POST", 1}}) {
        SCOPED_TRACE(c.status);
        const auto response = make_client().fetch(
            {.url = server.url("/move/" + std::to_string(c.status)), .form = std::vector{FormPart::text("a", "b")}});
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(final_method, c.method);
        EXPECT_EQ(final_parts, c.parts);
    }
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherOrigin)
{
    LocalServer other;
    httplib::Headers seen;
    other->Get("/", [&](const httplib::Request& request, httplib::Response&) { seen = request.headers; });
    other.start();
    LocalServer first;
    first->Get("/",
               [&](const httplib::Request&, httplib::Response& response) { response.set_redirect(other.url("/")); });
    first.start();

    const auto response = make_client().fetch(
        {.url = first.url("/"), .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Kept", "1"}}});

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(seen.count("Authorization"), 0u);
    EXPECT_EQ(seen.count("Cookie"), 0u);
    EXPECT_EQ(seen.count("X-Kept"), 1u);
}

TEST(HttpClient, NeverFollowsARedirectFromHttpsToHttp)
{
    const test_server::LoopbackCertificate tls;
    ASSERT_TRUE(tls.made()) << "openssl is needed: ./dev setup";
    LocalServer plain;
    LocalServer secure(std::make_unique<httplib::SSLServer>(tls.certificate().c_str(), tls.key().c_str()));
    std::atomic<int> plain_finals = 0;
    const auto route = [](LocalServer& server, const std::string& path, const httplib::Server::Handler& handler) {
        server->Get(path, handler);
        server->Post(path, handler);
    };
    const auto redirect_to = [](std::function<std::string()> location, int status = 302) {
        return [location, status](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(location(), status);
        };
    };
    route(plain, "/final", [&](const httplib::Request&, httplib::Response& response) {
        ++plain_finals;
        response.set_content("plain", "text/plain");
    });
    route(plain, "/to-http", redirect_to([] { return "/final"; }));
    route(plain, "/to-https", redirect_to([&] { return secure.url("/final", "https"); }));
    route(secure, "/final",
          [](const httplib::Request&, httplib::Response& response) { response.set_content("secure", "text/plain"); });
    route(secure, "/to-http", redirect_to([&] { return plain.url("/final"); }));
    route(secure, "/to-http-307", redirect_to([&] { return plain.url("/final"); }, 307));
    route(secure, "/to-https", redirect_to([] { return "/final"; }));
    route(secure, "/via-https-to-http", redirect_to([] { return "/to-http"; }));
    plain.start();
    secure.start();
    const Client client = make_client({.trust_anchors = tls.certificate()});

    struct Case {
        std::string url;
        bool post;
        std::optional<std::string> body; // absent: refused, as a redirect from `from`
        std::string from;
    };
    const std::vector<Case> cases = {
        {plain.url("/to-http"), false, "plain", ""},
        {plain.url("/to-https"), false, "secure", ""},
        {secure.url("/to-https", "https"), false, "secure", ""},
        {secure.url("/to-http", "https"), false, std::nullopt, secure.url("/to-http", "https")},
        {secure.url("/via-https-to-http", "https"), false, std::nullopt, secure.url("/to-http", "https")},
        // A report's form would go out in the clear.
        {secure.url("/to-http-307", "https"), true, std::nullopt, secure.url("/to-http-307", "https")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const test_log::LogCapture log;
        const int finals_before = plain_finals;
        Request request{.url = c.url};
        if (c.post) {
            request.form = std::vector{FormPart::text("log", "private")};
        }

        const auto response = client.fetch(request);

        if (c.body) {
            ASSERT_TRUE(response) << response.error().message;
            EXPECT_EQ(response->body, *c.body);
            EXPECT_TRUE(log.starting_with("[online_installer::http][INFO] refused").empty());
            continue;
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::transport);
        const std::string reason =
            "refused redirect from " + c.from + " to " + plain.url("/final") + ": https may not be lowered to http";
        EXPECT_EQ(response.error().message, reason);
        EXPECT_EQ(log.starting_with("[online_installer::http][INFO] refused"),
                  std::vector<std::string>{"[online_installer::http][INFO] " + reason});
        EXPECT_EQ(plain_finals, finals_before);
    }
}

TEST(BoundedBody, KeepsABodyUpToItsLimitAndStopsAtTheFirstByteBeyond)
{
    struct Case {
        std::size_t limit;
        std::vector<std::string> chunks;
        std::size_t accepted;            // chunks the handler takes before it stops the transfer
        std::optional<std::string> body; // absent: overflowed
    };
    const std::vector<Case> cases = {
        {10, {}, 0, ""},
        {10, {"0123456789"}, 1, "0123456789"},
        {10, {"0123", "456", "789"}, 3, "0123456789"},
        {10, {"0123456789a"}, 0, std::nullopt},
        {10, {"01234", "56789", "a", "b"}, 2, std::nullopt},
        {0, {"a"}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chunks) + " within " + std::to_string(c.limit));
        support::http::BoundedBody body(c.limit);
        const auto handler = body.handler();
        std::size_t accepted = 0;
        for (const auto& chunk : c.chunks) {
            if (!handler(chunk)) {
                break;
            }
            ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(body.overflowed(), !c.body);
        EXPECT_EQ(body.take(), c.body.value_or(""));
    }
}

TEST(HttpClient, CopiesShareKeptAliveConnectionsAndWorkFromManyThreads)
{
    LocalServer server;
    server->Get(R"(/echo/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("n=" + std::string(request.matches[1]), "text/plain");
    });
    server.start();
    const Client client = make_client();

    for (int i = 0; i < 5; ++i) {
        const Client copy = client;
        ASSERT_TRUE(copy.fetch({.url = server.url("/echo/" + std::to_string(i))}));
    }
    EXPECT_EQ(server.connections, 1);

    std::vector<support::Task<int>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(support::spawn([client, &server, t] {
            int good = 0;
            for (int i = 0; i < 20; ++i) {
                const std::string n = std::to_string(t * 100 + i);
                const auto response = client.fetch({.url = server.url("/echo/" + n)});
                good += response && response->body == "n=" + n;
            }
            return good;
        }));
    }
    for (auto& task : tasks) {
        EXPECT_EQ(task.join().value_or(-1), 20);
    }
}

// A self-signed certificate for 127.0.0.1: unknown to the system, trusted only when named.
TEST(HttpClient, TrustsOnlyTheSystemOrTheNamedTrustAnchors)
{
    const test_server::LoopbackCertificate tls;
    ASSERT_TRUE(tls.made()) << "openssl is needed: ./dev setup";
    const std::string cert = tls.certificate();
    const fs::path folder = fs::path(cert).parent_path();
    LocalServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), tls.key().c_str()));
    server->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secret", "text/plain");
    });
    server.start();

    const auto refused = make_client().fetch({.url = server.url("/", "https")});
    const auto trusted = Client::create({.trust_anchors = cert})->fetch({.url = server.url("/", "https")});
    const auto missing =
        Client::create({.trust_anchors = (folder / "none.pem").string()})->fetch({.url = server.url("/", "https")});

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::transport);
    EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->body, "secret");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::transport);
}

TEST(HttpClientConfig, ProxiesMustBeHttpOrHttpsUrlsWithAHost)
{
    struct Case {
        std::string proxy;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:3128", true},
        {"127.0.0.1:3128", true},
        {"proxy.example:8080", true},
        {"https://proxy.example", true},
        {"HTTP://Proxy.Example", true},
        {"http://user:pw@proxy:1", true},
        {"http://user:p/w#?@proxy:1", true},
        {"", false},
        {"http://", false},
        {"socks5://127.0.0.1:1080", false},
        {"http://exa mple:1", false},
        {"::::", false},
        {"http://user:secret@exa mple:1", false},
        {"socks5://user:secret@127.0.0.1:1080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        EXPECT_EQ(Client::create({.http_proxy = c.proxy}).has_value(), c.valid);
        const auto https = Client::create({.https_proxy = c.proxy});
        EXPECT_EQ(https.has_value(), c.valid);
        // The setting may hold a password: a message names at most its scheme, host and port.
        if (!https) {
            EXPECT_EQ(https.error().message().find("secret"), std::string::npos) << https.error().message();
        }
    }
}

namespace {

using support::http::ProxyChallenge;
using support::http::ProxyCredentials;

// The user at the window, as a script: each question gets the next answer, none when they run out.
class ScriptedSignIn final : public support::http::ProxySignIn {
public:
    explicit ScriptedSignIn(std::vector<ProxyCredentials> answers) : answers_(std::move(answers)) {}

    std::optional<ProxyCredentials> known(const std::string& proxy) override
    {
        std::lock_guard lock(mutex_);
        return proxy == given_for_ ? given_ : std::nullopt;
    }

    std::optional<ProxyCredentials> ask(const ProxyChallenge& challenge) override
    {
        std::lock_guard lock(mutex_);
        challenges.push_back(challenge);
        if (next_ == answers_.size()) {
            return std::nullopt;
        }
        given_for_ = challenge.proxy;
        given_ = answers_[next_++];
        return given_;
    }

    std::vector<ProxyChallenge> challenges;

private:
    std::mutex mutex_;
    std::vector<ProxyCredentials> answers_;
    std::size_t next_ = 0;
    std::string given_for_;
    std::optional<ProxyCredentials> given_;
};

// A proxy that lets through only tonemill:r1ght by Basic, and says so with a realm in quotes. It
// names Negotiate first, as a corporate proxy does, and keeps every Proxy-Authorization it gets.
class SigningInProxy {
public:
    SigningInProxy()
    {
        server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            ++requests;
            if (request.has_header("Proxy-Authorization")) {
                std::lock_guard lock(mutex_);
                authorizations_.push_back(request.get_header_value("Proxy-Authorization"));
            }
            if (request.get_header_value("Proxy-Authorization") != "Basic dG9uZW1pbGw6cjFnaHQ=") {
                response.status = 407;
                response.set_header("Proxy-Authenticate", "Negotiate");
                response.set_header("Proxy-Authenticate", R"(Basic realm="Tonemill \"test\" proxy", charset="UTF-8")");
                response.set_content("sign in first", "text/plain");
                return;
            }
            response.set_content("through the proxy", "text/plain");
        });
        server_.start();
    }

    [[nodiscard]] std::string address() const { return server_.url(""); }

    // The schemes of the Proxy-Authorization headers received, in order.
    [[nodiscard]] std::vector<std::string> schemes()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& value : authorizations_) {
            found.push_back(value.substr(0, value.find(' ')));
        }
        return found;
    }

    std::atomic<int> requests = 0;

private:
    std::mutex mutex_;
    std::vector<std::string> authorizations_;
    LocalServer server_;
};

} // namespace

TEST(HttpClientProxySignIn, TheUserSignsInAgainAfterARefusalAndLaterRequestsReuseWhatWasGiven)
{
    for (const bool by_script : {false, true}) {
        SCOPED_TRACE(by_script ? "proxy from a script" : "proxy from the settings");
        SigningInProxy proxy;
        auto sign_in = std::make_shared<ScriptedSignIn>(
            std::vector<ProxyCredentials>{{"tonemill", "wr<ng>"}, {"tonemill", "r1ght"}});
        ClientConfig config{.sign_in = sign_in};
        if (by_script) {
            config.proxies_for = [&](const std::string&) { return std::vector<std::string>{proxy.address()}; };
        } else {
            config.http_proxy = proxy.address();
        }
        const auto client = Client::create(config);
        ASSERT_TRUE(client);
        const test_log::LogCapture log;

        const auto first = client->fetch({.url = "http://feed.example/latest-mac.yml"});
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(first->head.status, 200);
        EXPECT_EQ(first->body, "through the proxy");
        ASSERT_EQ(sign_in->challenges.size(), 2U);
        EXPECT_EQ(sign_in->challenges[0].proxy, proxy.address());
        EXPECT_EQ(sign_in->challenges[0].realm, R"(Tonemill "test" proxy)");
        EXPECT_FALSE(sign_in->challenges[0].refused);
        EXPECT_EQ(sign_in->challenges[1].refused, (ProxyCredentials{"tonemill", "wr<ng>"}));

        const auto second = client->fetch({.url = "http://feed.example/archive.7z"});
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(sign_in->challenges.size(), 2U) << "the given credentials are asked for again";
        // A typed password goes by the scheme the proxy announced beside Negotiate, never by Negotiate.
        EXPECT_EQ(proxy.schemes(), (std::vector<std::string>{"Basic", "Basic", "Basic"}));
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("r1ght"), std::string::npos) << line;
            EXPECT_EQ(line.find("wr<ng>"), std::string::npos) << line;
        }
    }
}

TEST(HttpClientProxySignIn, ARefusedOrCancelledSignInFailsTheRequestNamingTheProxyAlone)
{
    struct Case {
        const char* name;
        std::string user_info; // in the proxy's setting
        bool window;           // a user who can be asked, and who cancels
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no credentials, nobody to ask", "", false, "no user name and password were given for it"},
        {"wrong credentials, nobody to ask", "tonemill:s%2Fcr%23t@", false,
         "the user name and password given were refused"},
        {"the user cancels", "", true, "the sign-in was cancelled"},
        {"the user cancels after the setting's were refused", "tonemill:s%2Fcr%23t@", true,
         "the sign-in was cancelled"},
    };
    for (const auto& c : cases) {
        for (const bool by_script : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (by_script ? ", proxy from a script" : ", proxy from the settings"));
            SigningInProxy proxy;
            auto sign_in = std::make_shared<ScriptedSignIn>(std::vector<ProxyCredentials>{});
            const std::string setting = "http://" + c.user_info + proxy.address().substr(7);
            ClientConfig config;
            if (by_script) {
                // A proxy that refuses is reached: the direct connection after it is not tried.
                config.proxies_for = [&](const std::string&) { return std::vector<std::string>{setting, ""}; };
            } else {
                config.http_proxy = setting;
            }
            if (c.window) {
                config.sign_in = sign_in;
            }
            const auto client = Client::create(config);
            ASSERT_TRUE(client);
            const auto fetched = client->fetch({.url = "http://feed.example/latest-mac.yml"});
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().kind, ErrorKind::proxy_refused);
            EXPECT_EQ(fetched.error().message,
                      "the proxy " + proxy.address() + " asks for a sign-in (407): " + c.reason);
            EXPECT_EQ(sign_in->challenges.size(), c.window ? 1U : 0U);
            if (c.window) {
                EXPECT_EQ(sign_in->challenges[0].refused.has_value(), !c.user_info.empty());
            }
            // Without credentials only Negotiate may be tried, and nothing here has a ticket for it.
            for (const auto& scheme : proxy.schemes()) {
                EXPECT_EQ(scheme, c.user_info.empty() ? "Negotiate" : "Basic");
            }
        }
    }
}

TEST(HttpClientProxySignIn, AServersOwn407WithNoProxyInTheWayIsItsResponse)
{
    SigningInProxy server; // reached directly, it is just a server that answers 407
    for (const bool listed_direct : {false, true}) {
        SCOPED_TRACE(listed_direct ? "DIRECT from a script" : "no proxy configured");
        auto sign_in = std::make_shared<ScriptedSignIn>(std::vector<ProxyCredentials>{{"tonemill", "r1ght"}});
        ClientConfig config{.sign_in = sign_in};
        if (listed_direct) {
            config.proxies_for = [](const std::string&) { return std::vector<std::string>{""}; };
        }
        const auto fetched = make_client(config).fetch({.url = server.address() + "/latest-mac.yml"});
        ASSERT_TRUE(fetched) << fetched.error().message;
        EXPECT_EQ(fetched->head.status, 407);
        EXPECT_EQ(fetched->body, "sign in first");
        EXPECT_TRUE(sign_in->challenges.empty());
    }
}

TEST(HttpClient, AListedProxyThatCannotBeReachedGivesWayToTheNextInTheList)
{
    LocalServer server;
    server->Get("/file", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("direct", "text/plain");
    });
    server.start();
    LocalServer proxy;
    proxy->Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("through the proxy", "text/plain");
    });
    proxy.start();
    const std::string dead = "http://127.0.0.1:" + std::to_string(test_net::closed_port());
    const std::string live = proxy.url("");

    struct Case {
        std::vector<std::string> listed;
        std::optional<std::string> body; // absent: the request fails
        std::vector<std::string> next;   // what each "cannot be reached" line turns to
    };
    const std::vector<Case> cases = {
        {{dead, ""}, "direct", {"a direct connection"}},
        {{dead, live}, "through the proxy", {live}},
        {{dead, dead, ""}, "direct", {dead, "a direct connection"}},
        {{"", dead}, "direct", {}},
        {{live, ""}, "through the proxy", {}},
        {{dead}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(support::http::describe_proxies(c.listed));
        const test_log::LogCapture log;
        const Client client = make_client({.proxies_for = [&](const std::string&) { return c.listed; }});

        const auto fetched = client.fetch({.url = server.url("/file")});

        if (c.body) {
            ASSERT_TRUE(fetched) << fetched.error().message;
            EXPECT_EQ(fetched->body, *c.body);
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().kind, ErrorKind::transport);
            EXPECT_NE(fetched.error().message.find("Failed to connect"), std::string::npos) << fetched.error().message;
        }
        const auto passed_over = log.starting_with("[online_installer::http][INFO] proxy ");
        ASSERT_EQ(passed_over.size(), c.next.size());
        for (std::size_t i = 0; i < passed_over.size(); ++i) {
            EXPECT_TRUE(
                passed_over[i].starts_with("[online_installer::http][INFO] proxy " + dead + " cannot be reached ("))
                << passed_over[i];
            EXPECT_TRUE(passed_over[i].ends_with("); trying " + c.next[i])) << passed_over[i];
        }
    }
}
