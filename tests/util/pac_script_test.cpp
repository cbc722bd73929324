#include "util/pac_script.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <signal.h>
#include <sys/resource.h>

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

#ifndef __APPLE__
// The largest this process has been, in KiB.
long peak_kib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One helper answers every host; a script that misbehaves for one host costs that helper, never the
// installer: its memory stays where it was, the question fails within the limit, the helper is
// gone and later questions fail at once instead of starting another.
TEST(PacScript, AMisbehavingScriptCostsItsHelperNotTheInstaller)
{
    constexpr const char* common = R"JS(
function FindProxyForURL(url, host) {
    if (host == "fine.test") return "PROXY fine.test:1";
    if (host == "bad.test") { BAD }
    return "DIRECT";
}
)JS";
    const struct {
        std::string name;
        std::string bad; // the body for bad.test
        std::chrono::milliseconds limit;
        std::string error; // the start of the message for bad.test
        bool helper_survives;
    } cases[] = {
        // Stopped by its own address-space limit long before the time limit.
        {"allocates", "var a = []; for (;;) a.push('some text ' + a.length);", 30s,
         "the proxy auto-configuration script ", false},
        // The engine refuses the string it cannot have, and the helper goes on with the next host.
        {"allocates one string", "var s = 'x'; for (;;) s = s + s + s.length;", 30s,
         "the proxy auto-configuration script failed: ", true},
        {"loops", "for (;;) {}", 500ms, "the proxy auto-configuration script gave no answer within 500 ms", false},
        {"answers late", "var end = Date.now() + 3000; while (Date.now() < end) {} return 'DIRECT';", 500ms,
         "the proxy auto-configuration script gave no answer within 500 ms", false},
        {"throws", "throw new Error('no proxy for you');", 3s,
         "the proxy auto-configuration script failed: no proxy for you", true},
        {"gives a number", "return 7;", 3s, "the proxy auto-configuration script gave no text for bad.test", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::string script = common;
        script.replace(script.find("BAD"), 3, test.bad);
        util::PacScript pac(script);
        const auto fine = pac.answer("https://fine.test/", "fine.test", 3s);
        ASSERT_TRUE(fine) << fine.error().message();
        EXPECT_EQ(*fine, "PROXY fine.test:1");
        const int helper = pac.helper_process();
        ASSERT_GT(helper, 0);

        const long peak_before = peak_kib();
        const auto began = std::chrono::steady_clock::now();
        const auto bad = pac.answer("https://bad.test/", "bad.test", test.limit);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().message().starts_with(test.error)) << bad.error().message();
        if (test.limit == 30s) {
            // The helper's own bound ended it, not the installer's patience.
            EXPECT_EQ(bad.error().message().find("no answer within"), std::string::npos) << bad.error().message();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, test.limit + 2s);
        EXPECT_LT(peak_kib() - peak_before, 32 * 1024);

        const auto later = pac.answer("https://other.test/", "other.test", 3s);
        if (test.helper_survives) {
            EXPECT_EQ(pac.helper_process(), helper);
            ASSERT_TRUE(later) << later.error().message();
            EXPECT_EQ(*later, "DIRECT");
        } else {
            EXPECT_EQ(pac.helper_process(), 0);
            EXPECT_EQ(::kill(helper, 0), -1);
            EXPECT_EQ(errno, ESRCH);
            ASSERT_FALSE(later);
            EXPECT_EQ(later.error().message(), bad.error().message());
        }
    }
}

#endif

} // namespace
