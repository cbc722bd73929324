#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "support/log.hpp"

namespace {

struct Case {
    std::string text;
    std::string logged;
};

} // namespace

TEST(RedactCredentials, HidesTheUserAndPasswordOfEveryUrlAndNothingElse)
{
    const std::vector<Case> cases = {
        {"use http proxy: http://user:secret@127.0.0.1:3128", "use http proxy: http://***@127.0.0.1:3128"},
        {"use https proxy: https://user@proxy.example", "use https proxy: https://***@proxy.example"},
        {"GET http://a.example/x through HTTP://u:p@proxy:1", "GET http://a.example/x through HTTP://***@proxy:1"},
        // The last '@' of the authority ends the user information, however many come before it.
        {"http://user:p@ss:w@rd@host/", "http://***@host/"},
        {"invalid proxy URL \"socks5://user:secret@h:1\": no", "invalid proxy URL \"socks5://***@h:1\": no"},
        {"a http://u:1@a/ and https://v:2@b/?next=http://w:3@c/",
         "a http://***@a/ and https://***@b/?next=http://***@c/"},
        {"on two\nlines http://u:secret@h\n", "on two\nlines http://***@h\n"},
        // A proxy value may leave out its scheme.
        {"use http proxy: user:secret@127.0.0.1:3128", "use http proxy: ***@127.0.0.1:3128"},
        {"use http proxy: user@127.0.0.1:3128", "use http proxy: ***@127.0.0.1:3128"},
        // An '@' after the authority is not a password; neither is an e-mail address or a path.
        {"https://host/users/@me?q=a@b#c@d", "https://host/users/@me?q=a@b#c@d"},
        {"mail support@vellora.example", "mail support@vellora.example"},
        {"log path is \"/home/u/Library/Logs/a:b@c\"", "log path is \"/home/u/Library/Logs/a:b@c\""},
        {"parse https://feed.example/latest-mac.yml finish", "parse https://feed.example/latest-mac.yml finish"},
        {"[08:15:42] @ 10:30", "[08:15:42] @ 10:30"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::log::redact_credentials(c.text), c.logged) << c.text;
    }
}

TEST(LogLine, NoOutputEverShowsAUrlsPassword)
{
    auto stream = std::make_shared<std::ostringstream>();
    support::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream)}, spdlog::level::debug);
    // A logger made before the outputs are set up is covered as well as one made after.
    support::log::get("online_installer")->info("use http proxy: {}", "http://user:secret@127.0.0.1:3128");
    support::log::get("online_installer::redact_test")->debug("GET {} through {}", "https://h/", "u:secret@p:1");
    support::log::configure({}, spdlog::level::info);

    const std::string text = stream->str();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("[online_installer][INFO] use http proxy: http://***@127.0.0.1:3128\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[online_installer::redact_test][DEBUG] GET https://h/ through ***@p:1\n"), std::string::npos)
        << text;
}
