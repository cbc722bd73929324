// HTTP(S) requests over libcurl. A Client is a cheap handle: its copies share one configuration and
// one pool of kept-alive connections, and any number of threads may send through copies at once.
// A request blocks its thread. Failures are values that say whether the response head had arrived.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/error.hpp"

namespace support::http {

// The name the client's lines carry in the log, as in "[online_installer::http][INFO] refused ...".
inline constexpr std::string_view log_target = "online_installer::http";

struct Header {
    std::string name;
    std::string value;

    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct ProxyCredentials {
    std::string user;
    std::string password;

    friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

// A proxy's refusal for want of a sign-in (407), as the one who may answer it needs to see it.
struct ProxyChallenge {
    std::string proxy; // "scheme://host:port": never with credentials
    std::string realm; // as the proxy announced it, control characters dropped; empty when none was seen
    // The credentials this request was just refused with; absent when it had none.
    std::optional<ProxyCredentials> refused;
};

// Who signs in at proxies for a client: the user, through the window. Any thread may call; the
// credentials live in memory only, as long as the object.
class ProxySignIn {
public:
    virtual ~ProxySignIn() = default;
    // Credentials already given for this proxy, sent before the proxy has to ask.
    [[nodiscard]] virtual std::optional<ProxyCredentials> known(const std::string& proxy) = 0;
    // Blocks the request's thread until there is an answer: credentials to try, or none to give up.
    [[nodiscard]] virtual std::optional<ProxyCredentials> ask(const ProxyChallenge& challenge) = 0;
};

struct ClientConfig {
    // Proxy URL for requests to http:// URLs, and for requests to https:// URLs ("http://host:port";
    // a bare "host:port" means http). With either set the environment is not consulted and the other
    // scheme goes out directly. With neither, the environment decides on every request as curl reads
    // it: http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy, with NO_PROXY/no_proxy exceptions.
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    // Whether NO_PROXY/no_proxy exempts hosts from the proxies configured above; with none
    // configured the environment's exceptions always apply.
    bool proxy_exceptions_from_environment = true;
    // With neither proxy above: the proxies to try for a URL, in order, "" meaning a direct
    // connection (from proxy auto-configuration). A proxy that cannot be reached gives way to the
    // next. Called before every request, on the caller's thread.
    std::function<std::vector<std::string>(const std::string& url)> proxies_for;
    // Asked when a proxy answers 407 and for credentials before a proxy is used; absent: the only
    // credentials are those in the proxy's URL, and a 407 fails the request.
    std::shared_ptr<ProxySignIn> sign_in;
    // Time limits; a limit of zero or less counts as absent.
    // Opening a connection, proxy and TLS set-up included. Absent: curl's default (300 s).
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Longest silence while waiting for the response: first for its head, then between body chunks.
    // It restarts with every piece that arrives, so a slow transfer that keeps moving never hits it.
    std::optional<std::chrono::milliseconds> read_timeout;
    // The whole request, redirects included. Absent: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Sent on every request; absent: no User-Agent header at all.
    std::optional<std::string> user_agent;
    // PEM file holding the only certificates trusted for https; absent: the system's trust store.
    std::optional<std::string> trust_anchors;
};

// One part of a multipart/form-data body. No Content-Type line is sent unless one is given.
struct FormPart {
    std::string name;
    std::string value;                    // the text, or the file's bytes
    std::optional<std::string> file_name; // present: a file part with this file name
    std::optional<std::string> content_type;

    [[nodiscard]] static FormPart text(std::string name, std::string value);
    [[nodiscard]] static FormPart file(std::string name, std::string file_name, std::string bytes);
};

struct MinimumRate {
    std::uint32_t bytes_per_second = 0;
    std::chrono::seconds period{0};

    friend bool operator==(const MinimumRate&, const MinimumRate&) = default;
};

struct Request {
    // An absolute http:// or https:// URL as the URL parser serialises it; anything else fails.
    std::string url;
    // Sent after the client's own headers, in this order, on every hop of a redirect chain except
    // that Authorization and Cookie are dropped when a redirect leaves the origin.
    Headers headers = {};
    // Present: POST with this multipart/form-data body. Absent: GET.
    std::optional<std::vector<FormPart>> form = {};
    // Bytes read from the connection at a time; 0: curl's default (16 KiB). A large body costs
    // fewer reads and polls with a larger one (the ChunkHandler may still get 16 KiB pieces).
    std::size_t receive_buffer = 0;
    // A limit of this request's own on the whole request, redirects included; the shorter of it and
    // the client's total_timeout applies.
    std::optional<std::chrono::milliseconds> total_timeout = {};
    // A silence limit of this request's own; the shorter of it and the client's read_timeout
    // applies. A download with somewhere else to turn sets it short, to leave a stalled server soon.
    std::optional<std::chrono::milliseconds> read_timeout = {};
    // The least rate the transfer must keep: fewer than `bytes_per_second` on average over `period`
    // fails it, so a source that drips a byte now and then cannot hold a request for ever.
    std::optional<MinimumRate> minimum_rate = {};
};

// The head of the final response, after redirects: at most 10 are followed, and one from https to
// http is a transport error that names both addresses.
struct ResponseHead {
    int status = 0;
    Headers headers; // in the order received, names as the server wrote them
    std::string url; // the URL that gave this response

    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    ResponseHead head;
    std::string body;
};

enum class ErrorKind {
    transport,     // no response head: unusable URL or header, connect, proxy, TLS, time limit, redirects
    stream,        // the head had arrived, then the body broke off or stalled
    proxy_refused, // no response head: a proxy wants a sign-in (407) it was not given
};

struct RequestError {
    ErrorKind kind;
    std::string message; // curl's own text, e.g. "Failed to connect to 127.0.0.1 port 9 ..."

    [[nodiscard]] Error to_error() const { return Error(message); }
};

template <typename T>
using RequestResult = std::expected<T, RequestError>;

// Called once with the final head before any body; returning false ends the transfer there.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body as it arrives; returning false ends the transfer there.
// A transfer ended by a handler is not a failure. A handler that throws ends it too, and the
// exception comes out of the request call.
using ChunkHandler = std::function<bool(std::string_view)>;

// Collects a body of at most `limit` bytes. Its handler ends the transfer as soon as the body would
// grow past the limit, so a server that never stops costs no more memory than the limit.
class BoundedBody {
public:
    explicit BoundedBody(std::size_t limit) : limit_(limit) {}

    // Valid while this object lives.
    [[nodiscard]] ChunkHandler handler();
    [[nodiscard]] bool overflowed() const { return overflowed_; }
    [[nodiscard]] std::string take() { return std::move(text_); }

private:
    std::size_t limit_;
    bool overflowed_ = false;
    std::string text_;
};

// Proxies to try, as proxies_for gives them, for the log: "http://a:1, DIRECT".
[[nodiscard]] std::string describe_proxies(const std::vector<std::string>& proxies);

class Client {
public:
    // Builds the client without contacting anything; fails only on a proxy that is not an http or
    // https URL with a host (an empty one included), or when curl cannot be set up.
    [[nodiscard]] static Result<Client> create(ClientConfig config = {});

    // Sends the request and streams the response through the handlers (either may be empty).
    // Gives the final head.
    [[nodiscard]] RequestResult<ResponseHead> send(const Request& request, const HeadHandler& on_head,
                                                   const ChunkHandler& on_chunk) const;

    // Sends the request and collects the whole body.
    [[nodiscard]] RequestResult<Response> fetch(const Request& request) const;

    [[nodiscard]] const ClientConfig& config() const;

    struct Shared; // defined beside the implementation

private:
    explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

} // namespace support::http

template <>
struct fmt::formatter<support::http::RequestError> : fmt::formatter<std::string_view> {
    auto format(const support::http::RequestError& error, fmt::format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(error.message, context);
    }
};
