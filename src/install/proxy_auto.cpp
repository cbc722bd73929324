/*
 * Answers which proxies to try for a URL by asking the policy's auto-configuration script.
 * proxies_for looks for an earlier decision for the host, and failing that has script() fetch the
 * text at first use, runs it and passes its answer to parse_pac_answer. Fetch state and decisions
 * are shared under one mutex. A failure at any step leads to a direct connection, written as an
 * empty string in the list, and not to an error for the caller.
 */
#include "install/proxy_auto.hpp"

#include <fmt/format.h>

#include "install/log_target.hpp"
#include "support/ascii.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "util/pac_script.hpp"

namespace installer {

namespace {

constexpr std::size_t script_size_limit = 1 << 20;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

} // namespace

std::vector<std::string> parse_pac_answer(std::string_view answer)
{
    std::vector<std::string> proxies;
    while (!answer.empty()) {
        // Without a further ';' the find gives npos, and min turns that into the rest of the
        // answer, so the last entry needs no ';'. The same guard below keeps remove_prefix within
        // the text.
        const auto end = std::min(answer.find(';'), answer.size());
        const std::string_view entry = support::ascii::trim_http_whitespace(answer.substr(0, end));
        answer.remove_prefix(std::min(end + 1, answer.size()));
        const auto space = entry.find_first_of(" \t");
        const std::string kind = support::ascii::to_lower(entry.substr(0, space));
        const std::string_view where = space == std::string_view::npos
                                           ? std::string_view()
                                           : support::ascii::trim_http_whitespace(entry.substr(space));
        if (kind == "direct") {
            proxies.emplace_back();
            continue;
        }
        // The address is pasted into a URL below, so one that is missing or holds a path, a user
        // part or a blank is dropped, and the entries after it still count.
        if (where.empty() || where.find_first_of("/@ ") != std::string_view::npos) {
            continue;
        }
        if (kind == "proxy") {
            proxies.push_back(fmt::format("http://{}", where));
        } else if (kind == "https") {
            proxies.push_back(fmt::format("https://{}", where));
        } else if (kind == "socks" || kind == "socks5") {
            // The h leaves looking up host names to the proxy; the a in socks4a does the same.
            proxies.push_back(fmt::format("socks5h://{}", where));
        } else if (kind == "socks4") {
            proxies.push_back(fmt::format("socks4a://{}", where));
        }
    }
    if (proxies.empty()) {
        proxies.emplace_back();
    }
    return proxies;
}

// Takes no lock, as the URL it reads is const. A URL that does not parse gives false.
bool ProxyAuto::offers_sign_in() const
{
    const auto parsed = support::Url::parse(script_url_);
    return parsed && parsed->scheme() == "https";
}

// Call with mutex_ held: it reads and writes fetched_ and script_ without locking. The pointer
// stays owned by this object.
util::PacScript* ProxyAuto::script()
{
    if (fetched_) {
        return script_.get();
    }
    // Set before the attempt, so a failed fetch is not repeated: later calls return the null
    // script_ at once, without another wait of up to fetch_limit.
    fetched_ = true;
    // The script itself comes directly: no proxy is known before it is read.
    support::http::ClientConfig config;
    config.proxies_for = [](const std::string&) { return std::vector<std::string>{""}; };
    config.connect_timeout = fetch_limit;
    config.read_timeout = fetch_limit;
    config.total_timeout = fetch_limit;
    auto client = support::http::Client::create(config);
    if (!client) {
        logger()->info("proxy auto-configuration {} not used: {}; connecting directly", script_url_, client.error());
        return nullptr;
    }
    support::http::BoundedBody body(script_size_limit);
    const auto head = client->send({.url = script_url_}, {}, body.handler());
    if (!head || head->status < 200 || head->status > 299 || body.overflowed()) {
        // The missing response is tested first, because head->status can be read only when there
        // is one.
        const std::string why = !head               ? head.error().message
                                : body.overflowed() ? "larger than 1 MiB"
                                                    : fmt::format("status {}", head->status);
        logger()->info("proxy auto-configuration {} could not be fetched ({}); connecting directly", script_url_, why);
        return nullptr;
    }
    std::string text = body.take();
    if (text.empty()) {
        return nullptr;
    }
    script_ = std::make_unique<util::PacScript>(std::move(text));
    logger()->info("proxy auto-configuration from {}", script_url_);
    return script_.get();
}

std::vector<std::string> ProxyAuto::proxies_for(const std::string& url)
{
    const auto parsed = support::Url::parse(url);
    const std::string host = parsed ? parsed->host() : std::string();
    // Held through the fetch and the run, so callers on other threads wait and the script is
    // fetched once. Even a caller whose host is already decided waits meanwhile.
    std::lock_guard lock(mutex_);
    if (const auto known = decided_.find(host); known != decided_.end()) {
        return known->second;
    }
    std::vector<std::string> proxies{""};
    if (util::PacScript* source = script(); source != nullptr && parsed) {
        const std::string port = parsed->port() ? fmt::format(":{}", *parsed->port()) : std::string();
        const std::string shown = parsed->scheme() == "https"
                                      ? fmt::format("https://{}{}/", host, port)
                                      : fmt::format("{}://{}{}{}", parsed->scheme(), host, port, parsed->path());
        if (auto answer = source->answer(shown, host, run_limit); answer) {
            proxies = parse_pac_answer(*answer);
        } else {
            logger()->info("{}; connecting directly to {}", answer.error(), host);
        }
    }
    logger()->info("proxies for {}: {}", host, support::http::describe_proxies(proxies));
    // A failed run is kept as well, so a host whose script run timed out is not tried again. The
    // key is the host alone: the first URL decides for other ports and paths on it too.
    decided_.emplace(host, proxies);
    return proxies;
}

} // namespace installer
