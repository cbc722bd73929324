// Proxy settings read by structure, so that no password leaks into what is logged or shown.
#include "support/proxy_url.hpp"
#include "support/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ProxyUrl, AddressAndCredentialsWhateverThePasswordHolds)
{
    struct Case {
        std::string setting;
        std::string address;
        std::string user;
        std::string password;
    };
    for (const auto& [setting, address, user, password] : std::vector<Case>{
             {"http://127.0.0.1:3128", "http://127.0.0.1:3128", "", ""},
             {"proxy.example:8080", "http://proxy.example:8080", "", ""},
             {"HTTPS://proxy.example/", "https://proxy.example", "", ""},
             {"http://[::1]:3128", "http://[::1]:3128", "", ""},
             {"http://user:pa<ss7>@proxy:3128", "http://proxy:3128", "user", "pa<ss7>"},
             {"http://user:it's \"quoted\"@proxy:3128", "http://proxy:3128", "user", "it's \"quoted\""},
             {"http://user:a/b#c?d@proxy:3128", "http://proxy:3128", "user", "a/b#c?d"},
             {"http://user:with space@proxy:3128", "http://proxy:3128", "user", "with space"},
             {"http://user:at%40sign@proxy:3128", "http://proxy:3128", "user", "at@sign"},
             {"http://user:raw@sign@proxy:3128", "http://proxy:3128", "user", "raw@sign"},
             {"user:no-scheme@proxy:3128", "http://proxy:3128", "user", "no-scheme"},
             {"http://only-user@proxy:3128", "http://proxy:3128", "only-user", ""},
         }) {
        const auto proxy = support::parse_proxy_url(setting);
        ASSERT_TRUE(proxy) << setting << ": " << proxy.error().message();
        EXPECT_EQ(proxy->address(), address) << setting;
        EXPECT_EQ(proxy->user, user) << setting;
        EXPECT_EQ(proxy->password, password) << setting;
        EXPECT_EQ(proxy->has_credentials, !user.empty()) << setting;
    }
}

TEST(ProxyUrl, ASettingThatIsNoAddressIsRefusedWithoutQuotingIt)
{
    for (const std::string setting :
         {"", "http://", "http://user:secret@", "http://exa mple:1", "::::", "http://proxy:99999",
          "http://user:secret@proxy:1/path", "http://proxy:port", "ht tp://proxy:1"}) {
        const auto proxy = support::parse_proxy_url(setting);
        ASSERT_FALSE(proxy) << setting;
        EXPECT_EQ(proxy.error().message(), "the proxy setting is not a proxy address of the form scheme://host:port");
    }
}

// Whatever a proxy setting holds, only its address is shown: a list of proxies in the log shows
// no password, and a setting that is no address is not quoted either.
TEST(ProxyUrl, AShownProxyAndAShownListNeverHoldTheCredentials)
{
    for (const std::string password :
         {"pa<ss7>", "a>b", "qu\"ote", "it's", "sl/ash", "at@sign", "co:lon", "per%25cent"}) {
        const std::string setting = "http://installer-user:" + password + "@127.0.0.1:3128";
        SCOPED_TRACE(setting);
        EXPECT_EQ(support::shown_proxy(setting), "http://127.0.0.1:3128");
        const std::string listed =
            support::http::describe_proxies({setting, "", "socks5h://u:" + password + "@[::1]:1080"});
        EXPECT_EQ(listed, "http://127.0.0.1:3128, DIRECT, socks5h://[::1]:1080");
    }
    EXPECT_EQ(support::shown_proxy("http://user:secret@proxy:1/path"), "(not a proxy address)");
}

} // namespace
