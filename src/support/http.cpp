#include "support/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <exception>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "support/ascii.hpp"
#include "support/log.hpp"
#include "support/proxy_url.hpp"
#include "support/text_encoding.hpp"

namespace support::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int max_redirects = 10;
// Idle handles kept for reuse, each with its kept-alive connections; a burst beyond this closes.
constexpr std::size_t max_idle_handles = 8;

template <auto release>
struct Release {
    template <typename T>
    void operator()(T* handle) const noexcept
    {
        release(handle);
    }
};

using EasyHandle = std::unique_ptr<CURL, Release<&curl_easy_cleanup>>;
using ShareHandle = std::unique_ptr<CURLSH, Release<&curl_share_cleanup>>;
using MimeHandle = std::unique_ptr<curl_mime, Release<&curl_mime_free>>;
using HeaderList = std::unique_ptr<curl_slist, Release<&curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, Release<&curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, Release<&curl_free>>;

// A module path for a target, as every other line of the log has.
std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = log::get(log_target);
    return instance;
}

CURLcode global_init()
{
    // curl_global_init is not thread-safe in every build; a function-local static runs it once.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

using ascii::equals_ignoring_case;
using ascii::trim_http_whitespace;

long to_curl_milliseconds(const std::optional<milliseconds>& limit)
{
    if (!limit || limit->count() <= 0) {
        return 0;
    }
    return static_cast<long>(std::min<milliseconds::rep>(limit->count(), LONG_MAX));
}

// The parts of a URL that decide its proxy and its origin, read by curl's own parser so that what
// is checked here is what curl will fetch.
struct ParsedUrl {
    UrlHandle handle;
    std::string scheme;
    std::string host;
    std::string port;

    [[nodiscard]] bool same_origin(const ParsedUrl& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

Result<ParsedUrl> parse_url(const std::string& text)
{
    ParsedUrl url{UrlHandle(curl_url()), {}, {}, {}};
    if (!url.handle) {
        return fail("out of memory");
    }
    if (const CURLUcode code = curl_url_set(url.handle.get(), CURLUPART_URL, text.c_str(), 0)) {
        return fail("{}", curl_url_strerror(code));
    }
    const auto part = [&](CURLUPart which, unsigned flags) {
        char* raw = nullptr;
        curl_url_get(url.handle.get(), which, &raw, flags);
        const CurlText owned(raw);
        return owned ? std::string(owned.get()) : std::string();
    };
    url.scheme = part(CURLUPART_SCHEME, 0);
    url.host = part(CURLUPART_HOST, 0);
    url.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (url.scheme != "http" && url.scheme != "https") {
        return fail("unsupported scheme \"{}\"", url.scheme);
    }
    if (url.host.empty()) {
        return fail("no host");
    }
    return url;
}

// The proxy's address goes to curl as a URL without credentials, and the credentials on their own,
// so nothing in them can change where curl connects, and no message ever needs to show them.
Result<ProxyUrl> read_proxy(const std::string& value)
{
    auto proxy = parse_proxy_url(value);
    if (!proxy) {
        return proxy;
    }
    if (auto parsed = parse_url(proxy->address()); !parsed) {
        return fail("invalid proxy {}: {}", proxy->address(), parsed.error().message());
    }
    return proxy;
}

// A name or value that could end the header line early would let a caller's data forge headers.
Result<void> check_header(const Header& header)
{
    if (header.name.empty() ||
        !std::ranges::all_of(header.name, [](unsigned char c) { return ascii::is_http_token(c); })) {
        return fail("invalid header name \"{}\"", header.name);
    }
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fail("invalid value for header \"{}\"", header.name);
    }
    return {};
}

Result<HeaderList> make_header_list(const Headers& headers)
{
    HeaderList list;
    for (const auto& header : headers) {
        // curl drops "Name:" as a request to remove its own header; "Name;" sends it empty.
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr) {
            return fail("out of memory");
        }
        static_cast<void>(list.release());
        list.reset(head);
    }
    return list;
}

bool is_followed_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<int> parse_status_line(std::string_view line)
{
    // "HTTP/1.1 200 OK", "HTTP/2 404"
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(space + 1);
    int status = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (error != std::errc() || end != rest.data() + std::min<std::size_t>(3, rest.size())) {
        return std::nullopt;
    }
    return status;
}

// The realm="..." a proxy announces in its first Proxy-Authenticate header that has one: text to
// show the user, so control characters go, bytes that are not UTF-8 are replaced, and it is short.
std::string realm_of(const Headers& headers)
{
    constexpr std::size_t longest = 200;
    for (const Header& header : headers) {
        if (!equals_ignoring_case(header.name, "Proxy-Authenticate")) {
            continue;
        }
        const std::string lower = ascii::to_lower(header.value);
        for (std::size_t at = lower.find("realm="); at != std::string::npos; at = lower.find("realm=", at + 1)) {
            if (at > 0 && lower[at - 1] != ' ' && lower[at - 1] != ',' && lower[at - 1] != '\t') {
                continue;
            }
            std::string realm;
            std::size_t i = at + 6;
            if (i < header.value.size() && header.value[i] == '"') {
                realm = ascii::collect_http_quoted_string(header.value, i);
            } else {
                for (; i < header.value.size() && header.value[i] != ',' && header.value[i] != ' '; ++i) {
                    realm += header.value[i];
                }
            }
            std::erase_if(realm, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
            if (realm.size() > longest) {
                realm.resize(longest);
            }
            return utf8_decode_without_bom(realm);
        }
    }
    return {};
}

// What one hop of a request sees through curl's callbacks.
class Transfer {
public:
    Transfer(const HeadHandler& on_head, const ChunkHandler& on_chunk, std::optional<milliseconds> read_limit)
        : on_head_(on_head), on_chunk_(on_chunk), read_limit_(read_limit)
    {
        if (read_limit_ && read_limit_->count() <= 0) {
            read_limit_.reset();
        }
    }

    void begin_hop(std::string url)
    {
        url_ = std::move(url);
        head_ = {};
        redirecting_ = false;
        connected_ = false;
        uploaded_ = 0;
    }

    // Through a proxy, a 407 is the proxy's and never the response: curl answers it by itself
    // when it can, and when nothing follows it is the proxy's refusal, with the realm it announced.
    void expect_proxy_challenge(bool through_proxy)
    {
        through_proxy_ = through_proxy;
        proxy_refused_ = false;
        proxy_realm_.clear();
    }

    [[nodiscard]] bool proxy_refused() const { return proxy_refused_; }
    [[nodiscard]] const std::string& proxy_realm() const { return proxy_realm_; }

    [[nodiscard]] bool head_delivered() const { return head_delivered_; }
    [[nodiscard]] bool redirecting() const { return redirecting_; }
    [[nodiscard]] bool stopped() const { return stopped_; }
    [[nodiscard]] bool read_timed_out() const { return read_timed_out_; }
    [[nodiscard]] const ResponseHead& head() const { return head_; }
    [[nodiscard]] milliseconds read_limit() const { return read_limit_.value_or(milliseconds(0)); }

    void rethrow_handler_failure() const
    {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    static size_t header_callback(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        return self.guard([&] { return self.header_line({data, length}); }) ? length : 0;
    }

    static size_t write_callback(char* data, size_t size, size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (length == 0) {
            return 0;
        }
        return self.guard([&] { return self.body_chunk({data, length}); }) ? length : 0;
    }

    static int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
    {
        auto& self = *static_cast<Transfer*>(user);
        const auto now = Clock::now();
        // A request body that is still going out is not a stalled response.
        if (uploaded != self.uploaded_) {
            self.uploaded_ = uploaded;
            self.last_activity_ = now;
        }
        if (self.connected_ && self.read_limit_ && now - self.last_activity_ >= *self.read_limit_) {
            self.read_timed_out_ = true;
            return 1;
        }
        return 0;
    }

    // Called once the connection is open, so the read limit never races the connect limit.
    static int prerequest_callback(void* user, char*, char*, int, int)
    {
        auto& self = *static_cast<Transfer*>(user);
        self.connected_ = true;
        self.last_activity_ = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

private:
    // Exceptions must not unwind through curl; the request call rethrows them afterwards.
    template <typename F>
    bool guard(F&& step)
    {
        try {
            return step();
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    bool header_line(std::string_view raw)
    {
        last_activity_ = Clock::now();
        if (head_delivered_ || redirecting_) {
            return true; // trailers, or the rest of a redirect
        }
        const std::string_view line = trim_http_whitespace(raw);
        if (raw.starts_with("HTTP/")) {
            head_ = {};
            head_.status = parse_status_line(line).value_or(0);
            return true;
        }
        if (!line.empty()) {
            if ((raw.front() == ' ' || raw.front() == '\t') && !head_.headers.empty()) {
                head_.headers.back().value += " " + std::string(line); // obsolete line folding
                return true;
            }
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                head_.headers.push_back({std::string(trim_http_whitespace(line.substr(0, colon))),
                                         std::string(trim_http_whitespace(line.substr(colon + 1)))});
            }
            return true;
        }
        if (head_.status < 200) {
            return true; // an interim 1xx head; the real one follows
        }
        if (head_.status == 407 && through_proxy_) {
            // A refusal until another head says otherwise: curl may find it cannot answer the
            // challenge after all (Negotiate without a ticket) and ask nothing more.
            proxy_refused_ = true;
            proxy_realm_ = realm_of(head_.headers);
            return true;
        }
        proxy_refused_ = false;
        if (is_followed_redirect(head_.status) && head_.header("Location")) {
            redirecting_ = true;
            return true;
        }
        head_.url = url_;
        head_delivered_ = true;
        if (on_head_ && !on_head_(head_)) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    bool body_chunk(std::string_view chunk)
    {
        last_activity_ = Clock::now();
        if (!head_delivered_) {
            return true; // the body of a redirect
        }
        const bool keep = !on_chunk_ || on_chunk_(chunk);
        // The silence counts from when the handler let go, not from when the data arrived.
        last_activity_ = Clock::now();
        if (!keep) {
            stopped_ = true;
        }
        return keep;
    }

    bool through_proxy_ = false;
    bool proxy_refused_ = false;
    std::string proxy_realm_;
    const HeadHandler& on_head_;
    const ChunkHandler& on_chunk_;
    std::optional<milliseconds> read_limit_;
    std::string url_;
    ResponseHead head_;
    bool head_delivered_ = false;
    bool redirecting_ = false;
    bool stopped_ = false;
    bool read_timed_out_ = false;
    bool connected_ = false;
    curl_off_t uploaded_ = 0;
    Clock::time_point last_activity_ = Clock::now();
    std::exception_ptr failure_;
};

} // namespace

struct Client::Shared {
    ClientConfig config;
    std::optional<ProxyUrl> http_proxy;
    std::optional<ProxyUrl> https_proxy;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // DNS answers and TLS sessions are shared across threads through curl's share interface.
    // Connections are not: curl does not support one connection cache used by concurrent threads,
    // so each idle easy handle keeps its own connections and a request borrows one handle.
    ShareHandle share;
    std::mutex idle_mutex;
    std::vector<EasyHandle> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }

    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    EasyHandle borrow()
    {
        {
            std::lock_guard guard(idle_mutex);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    void give_back(EasyHandle handle)
    {
        if (!handle) {
            return;
        }
        // Drops the options that point into the finished request; live connections stay.
        curl_easy_reset(handle.get());
        std::lock_guard guard(idle_mutex);
        if (idle.size() < max_idle_handles) {
            idle.push_back(std::move(handle));
        }
    }
};

namespace {

// Hands the borrowed handle back to the pool however the request ends.
class Lease {
public:
    explicit Lease(Client::Shared& shared) : shared_(shared), handle_(shared.borrow()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { shared_.give_back(std::move(handle_)); }

    [[nodiscard]] CURL* get() const { return handle_.get(); }

private:
    Client::Shared& shared_;
    EasyHandle handle_;
};

// HTML's form encoding of a name inside a quoted Content-Disposition parameter.
std::string quote_form_name(std::string_view name)
{
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c == '"' ? "%22" : c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
    }
    return quoted + "\"";
}

Result<MimeHandle> make_form(CURL* easy, const std::vector<FormPart>& parts)
{
    MimeHandle mime(curl_mime_init(easy));
    if (!mime) {
        return fail("out of memory");
    }
    for (const auto& part : parts) {
        // The disposition is written here rather than by curl, because curl would otherwise guess a
        // Content-Type from the file name's extension.
        std::string disposition = "Content-Disposition: form-data; name=" + quote_form_name(part.name);
        if (part.file_name) {
            disposition += "; filename=" + quote_form_name(*part.file_name);
        }
        HeaderList part_headers(curl_slist_append(nullptr, disposition.c_str()));
        curl_mimepart* field = curl_mime_addpart(mime.get());
        if (field == nullptr || !part_headers ||
            curl_mime_data(field, part.value.data(), part.value.size()) != CURLE_OK ||
            (part.content_type && curl_mime_type(field, part.content_type->c_str()) != CURLE_OK) ||
            curl_mime_headers(field, part_headers.get(), 1) != CURLE_OK) {
            return fail("cannot build the form part \"{}\"", part.name);
        }
        static_cast<void>(part_headers.release()); // the part owns its header list now
    }
    return mime;
}

std::string curl_message(CURLcode code, const char* buffer)
{
    return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

RequestError transport(std::string message)
{
    return {ErrorKind::transport, std::move(message)};
}

} // namespace

FormPart FormPart::text(std::string name, std::string value)
{
    return {std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string file_name, std::string bytes)
{
    return {std::move(name), std::move(bytes), std::move(file_name), std::nullopt};
}

ChunkHandler BoundedBody::handler()
{
    return [this](std::string_view chunk) {
        if (chunk.size() > limit_ - text_.size()) {
            overflowed_ = true;
            text_.clear();
            text_.shrink_to_fit();
            return false;
        }
        text_.append(chunk);
        return true;
    };
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const
{
    for (const auto& header : headers) {
        if (equals_ignoring_case(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

Result<Client> Client::create(ClientConfig config)
{
    if (const CURLcode code = global_init()) {
        return fail("cannot set up curl: {}", curl_easy_strerror(code));
    }
    auto shared = std::make_shared<Shared>();
    for (auto [value, normalised] :
         {std::pair{&config.http_proxy, &shared->http_proxy}, std::pair{&config.https_proxy, &shared->https_proxy}}) {
        if (*value) {
            auto proxy = read_proxy(**value);
            if (!proxy) {
                return std::unexpected(proxy.error());
            }
            *normalised = std::move(*proxy);
        }
    }
    shared->config = std::move(config);
    shared->share.reset(curl_share_init());
    CURLSH* share = shared->share.get();
    if (share == nullptr || curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get()) ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)) {
        return fail("cannot set up curl's shared caches");
    }
    return Client(std::move(shared));
}

const ClientConfig& Client::config() const
{
    return shared_->config;
}

namespace {

// The shorter of the client's limit and the request's own; a limit of zero or less is absent.
std::optional<milliseconds> shorter_limit(const std::optional<milliseconds>& client,
                                          const std::optional<milliseconds>& own)
{
    if (own && own->count() > 0 && (!client || client->count() <= 0 || *own < *client)) {
        return own;
    }
    return client;
}

// Where one try of a hop connects. The environment decides only for a client with no proxy
// configured and none listed for the URL; a scheme without a configured proxy, and a listed
// DIRECT, connect directly.
class ProxyChoice {
public:
    enum class Way { environment, direct, proxy };

    // Curl reads http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy and NO_PROXY/no_proxy.
    [[nodiscard]] static ProxyChoice environment() { return ProxyChoice(Way::environment, {}, std::nullopt, true); }

    // The scheme's proxy from the client's settings; none: a direct connection.
    [[nodiscard]] static ProxyChoice configured(const std::optional<ProxyUrl>& proxy, bool environment_exceptions)
    {
        if (!proxy) {
            return ProxyChoice(Way::direct, {}, std::nullopt, environment_exceptions);
        }
        return ProxyChoice(Way::proxy, proxy->address(), proxy, environment_exceptions);
    }

    // An entry of proxies_for, "" meaning DIRECT. One that is no proxy URL as this client reads
    // them still goes to curl as written, but nobody can sign in at it.
    [[nodiscard]] static ProxyChoice listed(const std::string& entry)
    {
        if (entry.empty()) {
            return ProxyChoice(Way::direct, {}, std::nullopt, false, entry);
        }
        if (auto proxy = parse_proxy_url(entry)) {
            std::string address = proxy->address();
            return ProxyChoice(Way::proxy, std::move(address), std::move(*proxy), false, entry);
        }
        return ProxyChoice(Way::proxy, entry, std::nullopt, false, entry);
    }

    [[nodiscard]] Way way() const { return way_; }
    // The proxy read by its structure, the only kind a user signs in at; absent for the others.
    [[nodiscard]] const std::optional<ProxyUrl>& proxy() const { return proxy_; }
    // "scheme://host:port" of proxy(): never with credentials.
    [[nodiscard]] std::string address() const { return proxy_ ? proxy_->address() : std::string(); }
    // The entry as proxies_for gave it, for the log.
    [[nodiscard]] const std::string& listed() const { return listed_; }

    // Curl's own spelling: a null proxy reads the environment, "" is a direct connection, and ""
    // names no exceptions, so curl does not read them from the environment either.
    void apply(CURL* easy) const
    {
        curl_easy_setopt(easy, CURLOPT_PROXY, way_ == Way::environment ? nullptr : connect_to_.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, environment_exceptions_ ? nullptr : "");
    }

private:
    ProxyChoice(Way way, std::string connect_to, std::optional<ProxyUrl> proxy, bool environment_exceptions,
                std::string listed = {})
        : way_(way),
          connect_to_(std::move(connect_to)),
          proxy_(std::move(proxy)),
          environment_exceptions_(environment_exceptions),
          listed_(std::move(listed))
    {
    }

    Way way_;
    std::string connect_to_; // empty unless way_ is Way::proxy
    std::optional<ProxyUrl> proxy_;
    bool environment_exceptions_;
    std::string listed_;
};

// What one try came to.
enum class Outcome {
    answered,            // the final head arrived and the body ended, or a handler ended it
    broke_off,           // the final head arrived, then the body failed or stalled
    proxy_unreachable,   // the try's proxy could not be resolved or connected to
    proxy_wants_sign_in, // the proxy answered 407 and nothing followed
    redirect,            // a redirect to follow
    failed,              // no head: connect, TLS, time limit, ...
};

// One call of Client::send over the handle it borrowed: hop after hop along redirects, and in
// each hop a try per proxy choice and per sign-in.
class Exchange {
public:
    Exchange(Client::Shared& shared, const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk)
        : shared_(shared),
          config_(shared.config),
          request_(request),
          headers_(request.headers),
          total_limit_(shorter_limit(config_.total_timeout, request.total_timeout)),
          deadline_(total_limit_ && total_limit_->count() > 0 ? Clock::now() + *total_limit_
                                                              : Clock::time_point::max()),
          transfer_(on_head, on_chunk, shorter_limit(config_.read_timeout, request.read_timeout)),
          lease_(shared),
          easy_(lease_.get()),
          post_(request.form.has_value()),
          url_(request.url)
    {
    }

    [[nodiscard]] RequestResult<void> prepare();
    [[nodiscard]] RequestResult<ResponseHead> run();

private:
    [[nodiscard]] RequestResult<long> time_left() const;
    void configure(const ParsedUrl& url, curl_slist* headers, long total_left);
    [[nodiscard]] std::vector<ProxyChoice> proxy_choices(const ParsedUrl& url) const;
    [[nodiscard]] std::optional<ProxyCredentials> choose(const ProxyChoice& choice);
    [[nodiscard]] CURLcode perform(const ProxyChoice& choice, const std::optional<ProxyCredentials>& credentials);
    [[nodiscard]] Outcome classify(CURLcode code, const ProxyChoice& choice) const;
    [[nodiscard]] std::optional<ProxyCredentials> ask_sign_in(const ProxyChoice& choice,
                                                              const std::optional<ProxyCredentials>& tried);
    [[nodiscard]] RequestError refusal(const ProxyChoice& choice, const std::optional<ProxyCredentials>& tried) const;
    [[nodiscard]] RequestError broke_off(CURLcode code) const;
    [[nodiscard]] RequestError no_response(CURLcode code) const;
    [[nodiscard]] RequestResult<ParsedUrl> follow_redirect(int redirects, const ParsedUrl& from);

    Client::Shared& shared_;
    const ClientConfig& config_;
    const Request& request_;
    Headers headers_;
    std::optional<milliseconds> total_limit_;
    Clock::time_point deadline_;
    // The handle points at these until the lease resets it, so they are made first.
    Transfer transfer_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    Lease lease_;
    CURL* easy_;
    MimeHandle form_;
    bool post_;
    std::string url_;
};

RequestError invalid_url(const std::string& url, const Error& error)
{
    return transport(fmt::format("invalid URL \"{}\": {}", url, error));
}

RequestResult<void> Exchange::prepare()
{
    if (easy_ == nullptr) {
        return std::unexpected(transport("cannot set up curl"));
    }
    if (request_.form) {
        auto made = make_form(easy_, *request_.form);
        if (!made) {
            return std::unexpected(transport(made.error().message()));
        }
        form_ = std::move(*made);
    }
    return {};
}

RequestResult<ResponseHead> Exchange::run()
{
    auto first = parse_url(url_);
    if (!first) {
        return std::unexpected(invalid_url(url_, first.error()));
    }
    ParsedUrl url = std::move(*first);
    for (int redirects = 0;; ++redirects) {
        auto header_list = make_header_list(headers_);
        if (!header_list) {
            return std::unexpected(transport(header_list.error().message()));
        }
        const auto total_left = time_left();
        if (!total_left) {
            return std::unexpected(total_left.error());
        }
        configure(url, header_list->get(), *total_left);

        // Each choice in turn while the one before cannot be reached; at a proxy that wants a
        // sign-in, the same choice again with the user's answer.
        const std::vector<ProxyChoice> choices = proxy_choices(url);
        std::size_t choice = 0;
        std::optional<ProxyCredentials> credentials = choose(choices[choice]);
        for (bool redirected = false; !redirected;) {
            const CURLcode code = perform(choices[choice], credentials);
            switch (classify(code, choices[choice])) {
                case Outcome::answered:
                    return transfer_.head();
                case Outcome::broke_off:
                    return std::unexpected(broke_off(code));
                case Outcome::proxy_wants_sign_in:
                    if (auto answer = ask_sign_in(choices[choice], credentials)) {
                        credentials = std::move(answer);
                        break;
                    }
                    return std::unexpected(refusal(choices[choice], credentials));
                case Outcome::proxy_unreachable:
                    if (choice + 1 < choices.size()) {
                        logger()->info("proxy {} cannot be reached ({}); trying {}",
                                       shown_proxy(choices[choice].listed()), curl_message(code, error_buffer_.data()),
                                       choices[choice + 1].listed().empty()
                                           ? std::string("a direct connection")
                                           : shown_proxy(choices[choice + 1].listed()));
                        credentials = choose(choices[++choice]);
                        break;
                    }
                    [[fallthrough]];
                case Outcome::failed:
                    return std::unexpected(no_response(code));
                case Outcome::redirect:
                    redirected = true;
                    break;
            }
        }

        auto next = follow_redirect(redirects, url);
        if (!next) {
            return std::unexpected(next.error());
        }
        url = std::move(*next);
    }
}

// What is left of the request's own time limit for the next hop; 0: no limit.
RequestResult<long> Exchange::time_left() const
{
    if (!total_limit_ || total_limit_->count() <= 0) {
        return 0;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
        return std::unexpected(
            transport(fmt::format("Timeout was reached: the request took longer than {} ms", total_limit_->count())));
    }
    return to_curl_milliseconds(left);
}

// Everything of a hop but its proxy and the sign-in there.
void Exchange::configure(const ParsedUrl& url, curl_slist* headers, long total_left)
{
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_.share.get());
    curl_easy_setopt(easy_, CURLOPT_CURLU, url.handle.get());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config_.trust_anchors) {
        curl_easy_setopt(easy_, CURLOPT_CAINFO, config_.trust_anchors->c_str());
        curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, to_curl_milliseconds(config_.connect_timeout));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, total_left);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, config_.user_agent ? config_.user_agent->c_str() : nullptr);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    if (post_) {
        curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form_.get());
    } else {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    if (const auto& rate = request_.minimum_rate; rate && rate->bytes_per_second > 0 && rate->period.count() > 0) {
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(rate->bytes_per_second));
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(rate->period.count()));
    }
    if (request_.receive_buffer > 0) {
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                         static_cast<long>(std::min<std::size_t>(request_.receive_buffer, CURL_MAX_READ_SIZE)));
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &transfer_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &transfer_);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &transfer_);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::prerequest_callback);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &transfer_);
}

// Never empty. Automatic configuration may name several proxies for this URL.
std::vector<ProxyChoice> Exchange::proxy_choices(const ParsedUrl& url) const
{
    if (shared_.http_proxy || shared_.https_proxy) {
        return {ProxyChoice::configured(url.scheme == "http" ? shared_.http_proxy : shared_.https_proxy,
                                        config_.proxy_exceptions_from_environment)};
    }
    std::vector<ProxyChoice> choices;
    if (config_.proxies_for) {
        for (const std::string& entry : config_.proxies_for(url_)) {
            choices.push_back(ProxyChoice::listed(entry));
        }
    }
    if (choices.empty()) {
        choices.push_back(ProxyChoice::environment());
    }
    return choices;
}

// Points the handle at the choice; gives the credentials to send there before the proxy asks.
std::optional<ProxyCredentials> Exchange::choose(const ProxyChoice& choice)
{
    choice.apply(easy_);
    if (!choice.proxy()) {
        return std::nullopt;
    }
    // Credentials given earlier in this run come before those of the proxy's own setting,
    // which they replaced when that setting's were refused.
    std::optional<ProxyCredentials> credentials;
    if (config_.sign_in) {
        credentials = config_.sign_in->known(choice.address());
    }
    if (!credentials && choice.proxy()->has_credentials) {
        credentials = ProxyCredentials{choice.proxy()->user, choice.proxy()->password};
    }
    return credentials;
}

CURLcode Exchange::perform(const ProxyChoice& choice, const std::optional<ProxyCredentials>& credentials)
{
    // Sign-in at a proxy: without credentials only Negotiate, the user's own ticket; with them,
    // whichever scheme the proxy announces, never Negotiate with a password.
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, credentials ? credentials->user.c_str() : "");
    curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, credentials ? credentials->password.c_str() : "");
    curl_easy_setopt(easy_, CURLOPT_PROXYAUTH,
                     credentials ? static_cast<unsigned long>(CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE)
                                 : static_cast<unsigned long>(CURLAUTH_NEGOTIATE));
    error_buffer_[0] = '\0';
    transfer_.begin_hop(url_);
    transfer_.expect_proxy_challenge(choice.proxy().has_value());
    logger()->debug("{} {}{}", post_ ? "POST" : "GET", url_,
                    choice.proxy() ? fmt::format(" through {}", choice.address()) : "");
    const CURLcode code = curl_easy_perform(easy_);
    transfer_.rethrow_handler_failure();
    return code;
}

// In this order: a proxy's 407 is never the server's answer, and once a head has arrived no
// proxy is to blame for what followed.
Outcome Exchange::classify(CURLcode code, const ProxyChoice& choice) const
{
    long connect_code = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (choice.proxy() && (connect_code == 407 || transfer_.proxy_refused())) {
        return Outcome::proxy_wants_sign_in;
    }
    if (transfer_.head_delivered()) {
        return code == CURLE_OK || transfer_.stopped() ? Outcome::answered : Outcome::broke_off;
    }
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
        (code == CURLE_COULDNT_CONNECT && choice.way() == ProxyChoice::Way::proxy)) {
        return Outcome::proxy_unreachable;
    }
    if (code != CURLE_OK || !transfer_.redirecting()) {
        return Outcome::failed;
    }
    return Outcome::redirect;
}

// The user may give credentials, again after a refusal; none when nobody can be asked.
std::optional<ProxyCredentials> Exchange::ask_sign_in(const ProxyChoice& choice,
                                                      const std::optional<ProxyCredentials>& tried)
{
    if (!config_.sign_in) {
        return std::nullopt;
    }
    logger()->info("the proxy {} asks for a sign-in (407){}; asking the user", choice.address(),
                   tried ? " and refused the user name and password given" : "");
    return config_.sign_in->ask(ProxyChallenge{choice.address(), transfer_.proxy_realm(), tried});
}

// A proxy that wants a sign-in it did not get is no answer from the server. The message names
// the proxy by its address alone.
RequestError Exchange::refusal(const ProxyChoice& choice, const std::optional<ProxyCredentials>& tried) const
{
    const char* why = config_.sign_in ? "the sign-in was cancelled"
                      : tried         ? "the user name and password given were refused"
                                      : "no user name and password were given for it";
    std::string message = fmt::format("the proxy {} asks for a sign-in (407): {}", choice.address(), why);
    logger()->info("{}", message);
    return {ErrorKind::proxy_refused, std::move(message)};
}

RequestError Exchange::broke_off(CURLcode code) const
{
    std::string message = transfer_.read_timed_out()
                              ? fmt::format("Timeout was reached: no data for {} ms", transfer_.read_limit().count())
                              : curl_message(code, error_buffer_.data());
    logger()->debug("{} broke off: {}", url_, message);
    return {ErrorKind::stream, std::move(message)};
}

RequestError Exchange::no_response(CURLcode code) const
{
    std::string message = transfer_.read_timed_out() ? fmt::format("Timeout was reached: no response for {} ms",
                                                                   transfer_.read_limit().count())
                          : code != CURLE_OK         ? curl_message(code, error_buffer_.data())
                                                     : std::string("no response head");
    logger()->debug("{} failed: {}", url_, message);
    return transport(std::move(message));
}

// The next hop's URL, or why there is none. The rules that hold across hops are all here.
RequestResult<ParsedUrl> Exchange::follow_redirect(int redirects, const ParsedUrl& from)
{
    const int status = transfer_.head().status;
    if (redirects == max_redirects) {
        return std::unexpected(transport(fmt::format("Maximum ({}) redirects followed", max_redirects)));
    }
    char* target = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) {
        return std::unexpected(transport(fmt::format("unusable redirect location from {}", url_)));
    }
    auto next = parse_url(target);
    // What came over https must not be swapped for something anyone on the path could write.
    if (from.scheme == "https" && next && next->scheme == "http") {
        const std::string message =
            fmt::format("refused redirect from {} to {}: https may not be lowered to http", url_, target);
        logger()->info("{}", message);
        return std::unexpected(transport(message));
    }
    // Browsers and curl turn a redirected POST into a GET except for 307 and 308.
    if (status == 303 || ((status == 301 || status == 302) && post_)) {
        post_ = false;
    }
    logger()->debug("{} redirects with {} to {}", url_, status, target);
    url_ = target;
    if (!next) {
        return std::unexpected(invalid_url(url_, next.error()));
    }
    // The caller's credentials are for the origin they named.
    if (!from.same_origin(*next)) {
        std::erase_if(headers_, [](const Header& header) {
            return equals_ignoring_case(header.name, "Authorization") || equals_ignoring_case(header.name, "Cookie");
        });
    }
    return std::move(*next);
}

} // namespace

RequestResult<ResponseHead> Client::send(const Request& request, const HeadHandler& on_head,
                                         const ChunkHandler& on_chunk) const
{
    for (const auto& header : request.headers) {
        if (auto checked = check_header(header); !checked) {
            return std::unexpected(transport(checked.error().message()));
        }
    }
    Exchange exchange(*shared_, request, on_head, on_chunk);
    if (auto ready = exchange.prepare(); !ready) {
        return std::unexpected(ready.error());
    }
    return exchange.run();
}

std::string describe_proxies(const std::vector<std::string>& proxies)
{
    std::string shown;
    for (const auto& proxy : proxies) {
        shown += (shown.empty() ? "" : ", ") + (proxy.empty() ? std::string("DIRECT") : shown_proxy(proxy));
    }
    return shown;
}

RequestResult<Response> Client::fetch(const Request& request) const
{
    std::string body;
    auto head = send(request, {}, [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    return Response{std::move(*head), std::move(body)};
}

} // namespace support::http
