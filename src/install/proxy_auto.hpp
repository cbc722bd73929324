// Proxy auto-configuration named by the managed policy (`proxyPacUrl`): the script is fetched once
// (directly, within a few seconds), run for each host (within a few seconds) and its answer kept
// for the rest of the run. Any thread. A script that cannot be had or run sends every request
// directly, and the log says so once. The script runs out of the installer's process
// (util::PacScript): one helper for the run, killed when it takes too long.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/pac_script.hpp"

namespace installer {

// A PAC answer as the proxies to try in order: "PROXY h:p" gives "http://h:p", "HTTPS h:p"
// "https://h:p", "SOCKS h:p" and "SOCKS5 h:p" "socks5h://h:p", "SOCKS4 h:p" "socks4a://h:p", and
// "DIRECT" "". Entries of another kind are skipped; an answer with none left is direct.
[[nodiscard]] std::vector<std::string> parse_pac_answer(std::string_view answer);

class ProxyAuto {
public:
    static constexpr std::chrono::milliseconds fetch_limit{5000};
    static constexpr std::chrono::milliseconds run_limit{3000};

    explicit ProxyAuto(std::string script_url) : script_url_(std::move(script_url)) {}

    // The proxies to try for `url`, decided once per host. An https URL reaches the script as
    // "https://host[:port]/" only, as browsers give it: its path and query are nobody else's.
    [[nodiscard]] std::vector<std::string> proxies_for(const std::string& url);

    // Whether a proxy the script names may be offered the user's sign-in. Not when the script came
    // over plain http: anyone on the path could have named a proxy of their own to collect it.
    [[nodiscard]] bool offers_sign_in() const;

private:
    // The script, fetched at the first call; null when it could not be had.
    util::PacScript* script();

    const std::string script_url_;
    std::mutex mutex_;
    bool fetched_ = false;
    std::unique_ptr<util::PacScript> script_;
    std::map<std::string, std::vector<std::string>, std::less<>> decided_;
};

} // namespace installer
