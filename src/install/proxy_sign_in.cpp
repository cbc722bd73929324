#include "install/proxy_sign_in.hpp"

#include "install/log_target.hpp"
#include "support/log.hpp"

namespace installer {

std::optional<support::http::ProxyCredentials> ProxySignInPrompt::known(const std::string& proxy)
{
    std::lock_guard lock(mutex_);
    const auto found = proxies_.find(proxy);
    return found == proxies_.end() ? std::nullopt : found->second.credentials;
}

std::optional<support::http::ProxyCredentials> ProxySignInPrompt::ask(const support::http::ProxyChallenge& challenge)
{
    std::unique_lock lock(mutex_);
    Proxy& proxy = proxies_[challenge.proxy];
    // Another request has had an answer since this one was refused: that answer is tried first.
    if (proxy.credentials && proxy.credentials != challenge.refused) {
        return proxy.credentials;
    }
    // The user said no during this installation: every request at that proxy gives up at once.
    if (proxy.cancelled_in == installation_) {
        return std::nullopt;
    }
    // Counted before the form is shown, since the answer may come before this thread runs on.
    const std::uint64_t before = proxy.answers;
    if (!proxy.asking) {
        proxy.asking = true;
        nlohmann::ordered_json payload;
        payload["proxy"] = challenge.proxy;
        payload["realm"] = challenge.realm;
        payload["refused"] = challenge.refused.has_value();
        support::log::get(log_target)->info("asking for a sign-in at the proxy {}", challenge.proxy);
        lock.unlock();
        show_(proxy_sign_in_requested, payload);
        lock.lock();
    }
    answered_.wait(lock, [&] { return proxy.answers != before; });
    if (proxy.last_answer_cancelled) {
        return std::nullopt;
    }
    return proxy.credentials;
}

support::Result<void> ProxySignInPrompt::answer(const std::string& proxy_address,
                                                std::optional<support::http::ProxyCredentials> credentials)
{
    const bool given = credentials.has_value();
    {
        std::lock_guard lock(mutex_);
        const auto found = proxies_.find(proxy_address);
        if (found == proxies_.end() || !found->second.asking) {
            return support::fail("no sign-in is asked for at the proxy {}", proxy_address);
        }
        Proxy& proxy = found->second;
        proxy.asking = false;
        ++proxy.answers;
        proxy.last_answer_cancelled = !given;
        if (given) {
            proxy.credentials = std::move(credentials);
        } else {
            proxy.cancelled_in = installation_;
        }
    }
    support::log::get(log_target)
        ->info("the sign-in at the proxy {} was {}", proxy_address, given ? "given" : "cancelled");
    answered_.notify_all();
    return {};
}

void ProxySignInPrompt::begin_installation()
{
    std::lock_guard lock(mutex_);
    ++installation_;
}

} // namespace installer
