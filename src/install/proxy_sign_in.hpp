// Signing in at a proxy through the window: when a proxy refuses a request for want of a sign-in,
// the page is asked for a user name and password. One question per proxy is open at a time, and
// every request that waits on that proxy gets its answer. What the user types lives in memory for
// as long as the process, and nowhere else. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/http.hpp"

namespace installer {

// The event that shows the form, with { proxy, realm, refused }: the proxy's address, the realm it
// announced ("" when none was seen) and whether the credentials just tried were refused.
inline constexpr std::string_view proxy_sign_in_requested = "proxy_sign_in";

class ProxySignInPrompt final : public support::http::ProxySignIn {
public:
    // Shows the form: sends the event to the page. Called with no lock held.
    using Show = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

    explicit ProxySignInPrompt(Show show) : show_(std::move(show)) {}

    std::optional<support::http::ProxyCredentials> known(const std::string& proxy) override;
    std::optional<support::http::ProxyCredentials> ask(const support::http::ProxyChallenge& challenge) override;

    // The page's answer for `proxy`: credentials to try, or none when the user cancelled. Fails
    // when that proxy asked nothing.
    [[nodiscard]] support::Result<void> answer(const std::string& proxy,
                                               std::optional<support::http::ProxyCredentials> credentials);

    // A new installation asks again at a proxy whose question the user cancelled in the last one.
    void begin_installation();

private:
    struct Proxy {
        std::optional<support::http::ProxyCredentials> credentials;
        bool asking = false;
        std::uint64_t answers = 0;      // counts the answers, so a waiter sees its own come
        std::uint64_t cancelled_in = 0; // the installation in which the user last cancelled
        bool last_answer_cancelled = false;
    };

    Show show_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::string, Proxy> proxies_;
    std::uint64_t installation_ = 1;
};

} // namespace installer
