#include "install/proxy_auto.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include "common/server_thread.hpp"

namespace {

// Serves `script` at /proxy.pac.
class ScriptServer {
public:
    explicit ScriptServer(std::string script) : script_(std::move(script))
    {
        server_.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(script_, "application/x-ns-proxy-autoconfig");
        });
        thread_.start();
    }
    ~ScriptServer() { thread_.stop(); }

    [[nodiscard]] std::string url() const { return thread_.origin() + "/proxy.pac"; }

private:
    std::string script_;
    httplib::Server server_;
    test_server::ServerThread thread_{server_};
};

// What a script learns of a request: for https the scheme, host and port only, as browsers give
// it; the path and query (which may carry tokens) are not the script's business.
TEST(ProxyAuto, AScriptSeesNoPathOrQueryOfHttpsRequests)
{
    const ScriptServer server(R"JS(
function FindProxyForURL(url, host) {
    if (url == "https://feed.test:8443/" && host == "feed.test") return "PROXY port-kept.test:1";
    if (url == "https://cdn.test/" && host == "cdn.test") return "PROXY no-path.test:2";
    if (url == "http://plain.test:8080/a/b" && host == "plain.test") return "PROXY plain.test:3";
    return "PROXY saw-too-much.test:9";
}
)JS");
    installer::ProxyAuto automatic(server.url());
    const struct {
        std::string url;
        std::string proxy;
    } cases[] = {
        {"https://feed.test:8443/latest.yml?token=secret", "http://port-kept.test:1"},
        {"https://cdn.test/files/a.7z?signature=abc", "http://no-path.test:2"},
        {"http://plain.test:8080/a/b?q=1", "http://plain.test:3"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(automatic.proxies_for(test.url), std::vector<std::string>{test.proxy}) << test.url;
    }
}

// A script that hangs costs the run its proxies for that host, not the run: it goes on directly.
TEST(ProxyAuto, AHangingScriptSendsTheRunDirectly)
{
    const ScriptServer server("function FindProxyForURL(url, host) { for (;;) {} }");
    installer::ProxyAuto automatic(server.url());
    EXPECT_EQ(automatic.proxies_for("https://feed.test/latest.yml"), std::vector<std::string>{""});
    EXPECT_EQ(automatic.proxies_for("https://cdn.test/a.7z"), std::vector<std::string>{""});
}

TEST(ProxyAuto, OnlyAScriptFetchedOverHttpsMayLeadToASignIn)
{
    EXPECT_FALSE(installer::ProxyAuto("http://wpad.test/proxy.pac").offers_sign_in());
    EXPECT_FALSE(installer::ProxyAuto("not a url").offers_sign_in());
    EXPECT_TRUE(installer::ProxyAuto("https://wpad.test/proxy.pac").offers_sign_in());
}

} // namespace
