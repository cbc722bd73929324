#include "util/pac_script.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

// A script of the kind networks publish: local names direct, a domain through one proxy, the rest
// through a list.
constexpr const char* network_script = R"JS(
function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.test")) return "DIRECT";
    if (shExpMatch(url, "https://cdn.example.test/*")) return "PROXY cdn-proxy.test:3128";
    if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "SOCKS 10.1.1.1:1080";
    if (dnsDomainLevels(host) > 3) return "HTTPS deep.test:443";
    return "PROXY a.test:8080; PROXY b.test:8080; DIRECT";
}
)JS";

TEST(PacScript, RunsFindProxyForUrlWithTheStandardHelpers)
{
    const struct {
        std::string url;
        std::string host;
        std::string answer;
    } cases[] = {
        {"http://wiki/", "wiki", "DIRECT"},
        {"https://docs.intranet.test/a", "docs.intranet.test", "DIRECT"},
        {"https://cdn.example.test/files/a.7z", "cdn.example.test", "PROXY cdn-proxy.test:3128"},
        {"http://10.2.3.4/", "10.2.3.4", "SOCKS 10.1.1.1:1080"},
        {"https://a.b.c.d.test/", "a.b.c.d.test", "HTTPS deep.test:443"},
        {"https://feed.example.test/latest-mac.yml", "feed.example.test",
         "PROXY a.test:8080; PROXY b.test:8080; DIRECT"},
    };
    for (const auto& test : cases) {
        const auto answer = util::run_pac_script(network_script, test.url, test.host, 3s);
        ASSERT_TRUE(answer) << test.url << ": " << answer.error().message();
        EXPECT_EQ(*answer, test.answer) << test.url;
    }
}

TEST(PacScript, AScriptThatFailsOrNeverEndsGivesAnErrorInTime)
{
    const struct {
        std::string script;
        std::string error;
    } cases[] = {
        {"function FindProxyForURL(url, host) { return undefinedThing; }",
         "the proxy auto-configuration script failed: "},
        {"function FindProxyForURL(url, host) { return 42; }",
         "the proxy auto-configuration script gave no text for h.test"},
        {"this is not a script", "the proxy auto-configuration script failed: "},
        {"function FindProxyForURL(url, host) { for (;;) {} }",
         "the proxy auto-configuration script gave no answer within 300 ms"},
    };
    for (const auto& test : cases) {
        const auto began = std::chrono::steady_clock::now();
        const auto answer = util::run_pac_script(test.script, "https://h.test/", "h.test", 300ms);
        ASSERT_FALSE(answer) << test.script;
        EXPECT_TRUE(answer.error().message().starts_with(test.error)) << answer.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    }
}

} // namespace
