#include "util/pac_script.hpp"

#include "util/cf_proxies_macos.hpp"

namespace util {

// CFNetwork runs the script, with the helpers a browser gives it, and answers with its proxy list;
// that list is written back as the script's own answer.
support::Result<std::string> run_pac_script(const std::string& script, const std::string& url, const std::string&,
                                            std::chrono::milliseconds limit)
{
    const CFURLRef target = cf_proxies::make_url(url);
    if (target == nullptr) {
        return support::fail("the system cannot read the address {}", url);
    }
    auto proxies = cf_proxies::run_script(script, target, limit);
    CFRelease(target);
    if (!proxies) {
        return std::unexpected(proxies.error());
    }
    std::string answer;
    for (const auto& proxy : *proxies) {
        const std::string where = proxy.host + (proxy.port > 0 ? ":" + std::to_string(proxy.port) : std::string());
        const std::string entry = proxy.kind == cf_proxies::Proxy::Kind::direct ? std::string("DIRECT")
                                  : proxy.kind == cf_proxies::Proxy::Kind::http ? "PROXY " + where
                                                                                : "SOCKS " + where;
        answer += (answer.empty() ? "" : "; ") + entry;
    }
    return answer.empty() ? std::string("DIRECT") : answer;
}

// The system's networking library runs the script here; no helper of ours is started.
struct PacScript::Helper {};

PacScript::PacScript(std::string script) : script_(std::move(script))
{
}

PacScript::~PacScript() = default;

int PacScript::helper_process() const
{
    return 0;
}

support::Result<std::string> PacScript::answer(const std::string& url, const std::string& host,
                                               std::chrono::milliseconds limit)
{
    return run_pac_script(script_, url, host, limit);
}

} // namespace util
