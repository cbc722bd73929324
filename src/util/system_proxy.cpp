#include "util/system_proxy.hpp"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "support/env.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "util/log_target.hpp"
#include "util/platform.hpp"

namespace util {

namespace {

constexpr std::chrono::milliseconds decision_limit{5000};

// The system's answers, asked once per host for the run and never waited for longer than the
// limit: settings that name a script or discovery can take the network's time.
class SystemDecisions {
public:
    std::vector<std::string> proxies_for(const std::string& url)
    {
        const auto parsed = support::Url::parse(url);
        const std::string host = parsed ? parsed->host() : url;
        std::lock_guard lock(mutex_);
        if (const auto known = decided_.find(host); known != decided_.end()) {
            return known->second;
        }
        auto answer = std::make_shared<std::promise<support::Result<std::vector<std::string>>>>();
        auto future = answer->get_future();
        std::thread([answer, url] { answer->set_value(system_proxies_for(url)); }).detach();
        std::vector<std::string> proxies{""};
        const auto logger = support::log::get(log_target);
        if (future.wait_for(decision_limit) != std::future_status::ready) {
            logger->info("the system's proxy settings gave no answer for {} within {} ms; connecting directly", host,
                         decision_limit.count());
        } else if (auto decided = future.get(); !decided) {
            logger->info("{}; connecting directly to {}", decided.error(), host);
        } else {
            proxies = std::move(*decided);
        }
        if (proxies != std::vector<std::string>{""}) {
            logger->info("system proxies for {}: {}", host, support::http::describe_proxies(proxies));
        }
        decided_.emplace(host, proxies);
        return proxies;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>, std::less<>> decided_;
};

SystemDecisions& system_decisions()
{
    static SystemDecisions decisions;
    return decisions;
}

} // namespace

void add_system_proxies(support::http::ClientConfig& config)
{
    if (config.http_proxy || config.https_proxy) {
        return;
    }
    for (const char* name : {"ALL_PROXY", "all_proxy"}) {
        if (support::env::non_empty(name)) {
            return;
        }
    }
    auto proxies = system_proxies();
    // Per-URL answers come from the desktop's settings, whose library starts programs that its
    // environment names: for root, that would be anybody's program with root's rights.
    if (proxies.per_url && ::geteuid() == 0) {
        static std::once_flag said;
        std::call_once(said, [] {
            support::log::get(log_target)->info("running as root: the desktop's proxy settings are not consulted");
        });
        return;
    }
    config.http_proxy = std::move(proxies.http);
    config.https_proxy = std::move(proxies.https);
    config.proxy_exceptions_from_environment = true;
    if (proxies.per_url) {
        config.proxies_for = [](const std::string& url) { return system_decisions().proxies_for(url); };
    }
}

} // namespace util
