// The macOS platform file, run on Linux against a stand-in of the system calls it makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/scoped_env.hpp"
#include "common/stand_ins.hpp"
#include "common/temp_dir.hpp"
#include "fake_system_configuration.hpp"
#include "util/pac_script.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/system_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using fake_system_configuration::Value;

// The tests here set what the system will answer in fake_system_configuration, call a util
// function, then compare its result, the calls the fake recorded and live_dictionaries(), which
// must be back at 0 once the code has released what it was handed. The fake's settings are shared
// by the whole process and outlast a test, so a test sets what it depends on before the call. This
// fixture is for tests that set proxy settings. The other tests use the home folder, PATH or the
// log instead, held in scoped objects.
class SystemSettings : public testing::Test {
protected:
    // A destructor runs even when an ASSERT has left the test early, so the next test cannot
    // inherit these settings. Only the proxy settings are dropped; the URL proxies and the
    // script's answer stay until a test sets them again.
    ~SystemSettings() override { fake_system_configuration::set_proxies(std::nullopt); }
};

} // namespace

TEST(MacosDataFolder, IsApplicationSupportInTheHomeFolder)
{
    struct Case {
        std::string name;
        std::optional<std::string> home;
        std::optional<std::string> expected; // absent: no data folder
    };
    // An empty HOME has to fail like an unset one: joined as it is, it would give the relative
    // path "Library/Application Support/...", which depends on the current folder.
    for (const auto& [name, home, expected] : std::vector<Case>{
             {"home", "/Users/u", "/Users/u/Library/Application Support/Vellora Tonemill"},
             {"home with a space", "/Users/A B", "/Users/A B/Library/Application Support/Vellora Tonemill"},
             {"no home", std::nullopt, std::nullopt},
             {"empty home", "", std::nullopt},
         }) {
        SCOPED_TRACE(name);
        const test_env::ScopedEnv home_env("HOME", home);
        // The Linux data-home variable means nothing on macOS.
        const test_env::ScopedEnv data_home("XDG_DATA_HOME", "/data");
        const auto dir = util::get_appdata_dir("Vellora Tonemill");
        // ASSERT returns from the whole test, so *dir is read only when there is a value, and one
        // failed row also ends the rows after it.
        if (expected) {
            ASSERT_TRUE(dir.has_value()) << dir.error().message();
            EXPECT_EQ(*dir, fs::path(*expected));
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().message(), "Could not find app data directory");
        }
    }
}

TEST(MacosApplicationsFolder, IsTheSystemsWhateverTheHomeFolder)
{
    // The second value is absent, the same "no home" that makes the data folder fail above; the
    // applications folder must not depend on it.
    for (const std::optional<std::string>& home :
         {std::optional<std::string>("/Users/u"), std::optional<std::string>()}) {
        const test_env::ScopedEnv home_env("HOME", home);
        EXPECT_EQ(util::applications_dir(), fs::path("/Applications"));
    }
}

TEST(MacosOpenInstalledApp, HandsTheBundleToOpenAndWaitsForIt)
{
    test_files::TempDir sandbox;
    const test_programs::StandIns programs(sandbox.path());
    util::open_installed_app("/Applications/Two Words.app");
    // The record is read straight after the call with no polling, so it is complete only if the
    // call waited for the program to end. The path stands on one line, which shows that its space
    // did not split it into two arguments.
    EXPECT_EQ(test_files::read_file(programs.record("open")), "/Applications/Two Words.app\n");
}

// The statement the authorisation dialog runs is the swap script with each path one double-quoted
// shell word, escaped once more for the AppleScript string.
TEST(MacosPrivilegedSwap, LogsTheOsascriptStatementWithEachPathQuoted)
{
    test_files::TempDir sandbox;
    const test_env::ScopedEnv path("PATH", test_programs::path_with_stand_ins());
    const fs::path apps = sandbox / "apps";
    // Each odd character breaks a different kind of careless quoting: the space splits a shell
    // word, the double quote ends both a shell word and an AppleScript string, and $HOME would be
    // expanded by the shell even within double quotes.
    const fs::path staged = sandbox / "staging" / "Say \"Hi\" $HOME.app";
    // The Contents folder marks the staged bundle. Nothing exists at the target beforehand, so
    // finding Contents there afterwards proves that the bundle was moved under its exact name.
    fs::create_directories(staged / "Contents");
    fs::create_directories(apps);
    const test_log::LogCapture log;

    const auto swapped =
        util::swap_with_admin_rights({staged, apps / "Say \"Hi\" $HOME.app", apps / ".aside", std::nullopt});

    ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
    EXPECT_TRUE(fs::is_directory(apps / "Say \"Hi\" $HOME.app" / "Contents"));
    // Builds the expected form of one path independently of the code under test. The outer quotes
    // belong to the shell word and appear as \" because the statement sits inside an AppleScript
    // string.
    const auto quoted = [](const fs::path& path) {
        std::string text = path.string();
        std::string escaped;
        for (const char c : text) {
            // A double quote becomes \" for the shell; AppleScript then doubles the backslash and
            // escapes the quote, which gives \\\". A dollar sign becomes \$ and then \\$. Only the
            // two special characters in these names are handled, so a test path with a backslash
            // or a backtick would need its own case.
            escaped += c == '"' ? std::string("\\\\\\\"") : c == '$' ? std::string("\\\\$") : std::string(1, c);
        }
        return "\\\"" + escaped + "\\\"";
    };
    // The prefix stops at the quote that opens the script, so the script's own text can change
    // without touching this test.
    const std::string prefix =
        "[online_installer::util][INFO] sudo command : osascript -e 'do shell script \"/bin/sh -c \\\"";
    // After the script, sh -c takes the next word as $0. That is the plain "sh" here, so the
    // staged path arrives as $1, the target as $2 and the aside path as $3. Without that word each
    // path would move down by one.
    const std::string suffix = " sh " + quoted(staged) + " " + quoted(apps / "Say \"Hi\" $HOME.app") + " " +
                               quoted(apps / ".aside") +
                               " \\\"\\\" \\\"0\\\" \\\"0\\\"\" with administrator privileges'";
    EXPECT_THAT(log.lines(), testing::Contains(testing::AllOf(testing::StartsWith(prefix), testing::EndsWith(suffix))));
}

TEST_F(SystemSettings, ProxiesAreTheEnabledOnesSpokenToInPlainHttp)
{
    struct Case {
        std::string name;
        std::optional<std::map<std::string, Value>> settings; // absent: the system gives none
        std::optional<std::string> http;
        std::optional<std::string> https;
    };
    for (const auto& [name, settings, http, https] : std::vector<Case>{
             {"no settings", std::nullopt, std::nullopt, std::nullopt},
             {"nothing set", std::map<std::string, Value>{}, std::nullopt, std::nullopt},
             {"both",
              std::map<std::string, Value>{{"HTTPEnable", 1},
                                           {"HTTPProxy", "proxy.test"},
                                           {"HTTPPort", 3128},
                                           {"HTTPSEnable", 1},
                                           {"HTTPSProxy", "secure.test"},
                                           {"HTTPSPort", 8443}},
              "http://proxy.test:3128", "http://secure.test:8443"},
             {"https only", std::map<std::string, Value>{{"HTTPSEnable", 1}, {"HTTPSProxy", "secure.test"}},
              std::nullopt, "http://secure.test"},
             {"switched off", std::map<std::string, Value>{{"HTTPEnable", 0}, {"HTTPProxy", "proxy.test"}},
              std::nullopt, std::nullopt},
             {"no switch", std::map<std::string, Value>{{"HTTPProxy", "proxy.test"}, {"HTTPPort", 1}}, std::nullopt,
              std::nullopt},
             {"switch as text", std::map<std::string, Value>{{"HTTPEnable", "1"}, {"HTTPProxy", "proxy.test"}},
              std::nullopt, std::nullopt},
             {"empty host", std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", ""}}, std::nullopt,
              std::nullopt},
             {"host as number", std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", 7}}, std::nullopt,
              std::nullopt},
             {"port zero", std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", "p.test"}, {"HTTPPort", 0}},
              "http://p.test", std::nullopt},
             {"port as text",
              std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", "p.test"}, {"HTTPPort", "3128"}},
              "http://p.test", std::nullopt},
             {"IPv6 host", std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", "::1"}, {"HTTPPort", 8080}},
              "http://[::1]:8080", std::nullopt},
             {"bracketed IPv6 host",
              std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", "[::1]"}, {"HTTPPort", 8080}},
              "http://[::1]:8080", std::nullopt},
             {"host beyond ASCII",
              std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", "pr\u00f8xy-\U0001d52d.test"}},
              "http://pr\u00f8xy-\U0001d52d.test", std::nullopt},
         }) {
        SCOPED_TRACE(name);
        fake_system_configuration::set_proxies(settings);
        const auto found = util::system_proxies();
        EXPECT_EQ(found.http, http);
        EXPECT_EQ(found.https, https);
        // Checked in every row, because the early ways out, such as a switched-off proxy or a host
        // of the wrong type, must release the settings too.
        EXPECT_EQ(fake_system_configuration::live_dictionaries(), 0) << "the settings were not released";
    }
}

TEST_F(SystemSettings, AreTheClientsProxiesWhenNothingElseNamesOne)
{
    fake_system_configuration::set_proxies(
        std::map<std::string, Value>{{"HTTPEnable", 1}, {"HTTPProxy", "proxy.test"}, {"HTTPPort", 3128}});
    // Both spellings are cleared because a proxy named in the environment of the test run would
    // keep the system's from being used, and the first block would fail.
    const test_env::ScopedEnv all("ALL_PROXY", std::nullopt);
    const test_env::ScopedEnv all_lower("all_proxy", std::nullopt);
    {
        support::http::ClientConfig config;
        // Starts as false so that the true expected below can only come from the call.
        config.proxy_exceptions_from_environment = false;
        util::add_system_proxies(config);
        EXPECT_EQ(config.http_proxy, "http://proxy.test:3128");
        EXPECT_EQ(config.https_proxy, std::nullopt);
        EXPECT_TRUE(config.proxy_exceptions_from_environment);
    }
    {
        support::http::ClientConfig config;
        // One chosen proxy turns the system's down as a whole: http_proxy stays absent although
        // the system has one for it, so the two sources are never mixed.
        config.https_proxy = "http://chosen.test:1";
        util::add_system_proxies(config);
        EXPECT_EQ(config.http_proxy, std::nullopt);
        EXPECT_EQ(config.https_proxy, "http://chosen.test:1");
    }
    {
        // Set over the cleared value for this block only. The variable keeps the system's proxy
        // out but is not itself copied into the config, so http_proxy stays absent.
        const test_env::ScopedEnv named("ALL_PROXY", "http://everything.test:2");
        support::http::ClientConfig config;
        util::add_system_proxies(config);
        EXPECT_EQ(config.http_proxy, std::nullopt);
    }
}

TEST(MacosPreferredLanguages, AreTheSystemsInOrderAndTheListIsReleased)
{
    fake_system_configuration::set_preferred_languages({"fr-FR", "de", "en-GB"});
    EXPECT_EQ(util::preferred_languages(), (std::vector<std::string>{"fr-FR", "de", "en-GB"}));
    EXPECT_EQ(fake_system_configuration::live_dictionaries(), 0);
    // An empty list is a valid answer and gives an empty result. It also leaves no languages
    // behind for later tests.
    fake_system_configuration::set_preferred_languages({});
    EXPECT_TRUE(util::preferred_languages().empty());
}

// Only what an administrator enforces is read, each value as the JSON the policy reader judges.
TEST(MacosManagedSettings, AreTheEnforcedPreferencesOfTheInstallersDomain)
{
    // One value of each type the fake can hold. The text has quotes in it, so that its JSON form
    // needs escaping.
    fake_system_configuration::set_managed_preferences(
        {{"proxyUrl", std::string("http://proxy.corp:3128/\"x\"")}, {"bugReports", false}, {"launchAfterInstall", 1}});
    const std::vector<std::string> keys = {"proxyUrl", "bugReports", "launchAfterInstall", "feedUrl"};

    const auto settings = util::managed_settings("com.vellora.tonemill.converter.installer", keys);

    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    // The outer value tells whether reading worked, the inner one whether anything is enforced, so
    // both are checked before the settings are used.
    ASSERT_TRUE(settings->has_value());
    EXPECT_EQ((*settings)->source, "the managed preferences of com.vellora.tonemill.converter.installer");
    // The order is that of the keys asked for, not the sorted order of the fake's map. feedUrl has
    // no value and is left out. The number 1 is neither text nor boolean and comes out as "{}", so
    // the key still shows as set.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"proxyUrl", "\"http://proxy.corp:3128/\\\"x\\\"\""}, {"bugReports", "false"}, {"launchAfterInstall", "{}"}};
    EXPECT_EQ((*settings)->values, expected);
    EXPECT_EQ(fake_system_configuration::live_dictionaries(), 0);

    // A domain with nothing enforced is no error: the call succeeds and holds no settings.
    EXPECT_FALSE(util::managed_settings("another.installer", keys)->has_value());
    fake_system_configuration::set_managed_preferences({});
}

TEST_F(SystemSettings, AScriptOrDiscoveryMakesTheSystemDecidePerUrl)
{
    for (const char* key : {"ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"}) {
        SCOPED_TRACE(key);
        // A fixed proxy is switched on beside the script or discovery, to show that it is not
        // reported: per_url is set and http stays absent.
        fake_system_configuration::set_proxies(
            std::map<std::string, Value>{{key, 1}, {"HTTPEnable", 1}, {"HTTPProxy", "fixed.test"}, {"HTTPPort", 3128}});
        const auto found = util::system_proxies();
        EXPECT_TRUE(found.per_url);
        EXPECT_EQ(found.http, std::nullopt);
        EXPECT_EQ(fake_system_configuration::live_dictionaries(), 0);
    }
}

TEST_F(SystemSettings, ProxiesPerUrlComeFromCFNetworkWithTheScriptsItNamesRun)
{
    using fake_system_configuration::Proxy;
    fake_system_configuration::set_proxies(std::map<std::string, Value>{{"ProxyAutoConfigEnable", 1}});
    const std::string url = "https://feed.test/latest-mac.yml";
    struct Case {
        std::string name;
        std::vector<Proxy> listed;
        std::optional<std::vector<Proxy>> script_answer; // absent: the script never answers
        bool script_fails;
        std::optional<std::vector<std::string>> proxies; // absent: the call fails
        std::vector<std::string> scripts;
    };
    const std::vector<Proxy> answer = {
        {"kCFProxyTypeHTTP", "proxy.corp", 3128}, {"kCFProxyTypeSOCKS", "socks.corp", 1080}, {"kCFProxyTypeNone"}};
    // An FTP proxy is skipped, and a list with nothing else in it gives a single "", a direct
    // connection. A script that stays silent or fails gives an error instead, so the caller can
    // tell "no proxy" from "not known". Both failing rows still expect the script in the record,
    // which shows that it was started.
    const std::vector<Case> cases = {
        {"fixed proxies and exceptions",
         {{"kCFProxyTypeHTTPS", "::1", 8080}, {"kCFProxyTypeFTP", "ftp.corp", 21}, {"kCFProxyTypeNone"}},
         std::nullopt,
         false,
         std::vector<std::string>{"http://[::1]:8080", ""},
         {}},
        {"a script by URL",
         {{"kCFProxyTypeAutoConfigurationURL", "", 0, "http://wpad.corp/wpad.dat"}},
         answer,
         false,
         std::vector<std::string>{"http://proxy.corp:3128", "socks5h://socks.corp:1080", ""},
         {"url http://wpad.corp/wpad.dat for " + url}},
        {"a script by its text",
         {{"kCFProxyTypeAutoConfigurationJavaScript", "", 0, "function FindProxyForURL(u, h) { return 'DIRECT'; }"}},
         answer,
         false,
         std::vector<std::string>{"http://proxy.corp:3128", "socks5h://socks.corp:1080", ""},
         {"script function FindProxyForURL(u, h) { return 'DIRECT'; } for " + url}},
        {"a script that never answers",
         {{"kCFProxyTypeAutoConfigurationURL", "", 0, "http://wpad.corp/wpad.dat"}},
         std::nullopt,
         false,
         std::nullopt,
         {"url http://wpad.corp/wpad.dat for " + url}},
        {"a script that cannot be had",
         {{"kCFProxyTypeAutoConfigurationURL", "", 0, "http://wpad.corp/wpad.dat"}},
         std::vector<Proxy>{},
         true,
         std::nullopt,
         {"url http://wpad.corp/wpad.dat for " + url}},
        {"nothing usable",
         {{"kCFProxyTypeFTP", "ftp.corp", 21}},
         std::nullopt,
         false,
         std::vector<std::string>{""},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_system_configuration::set_url_proxies(c.listed);
        fake_system_configuration::set_script_answer(c.script_answer, c.script_fails);
        const auto found = util::system_proxies_for(url);
        if (c.proxies) {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(*found, *c.proxies);
        } else {
            EXPECT_FALSE(found);
        }
        // Exactly one URL is expected in each round, so the code asks once per call and the fake's
        // record must not carry over from the round before.
        EXPECT_EQ(fake_system_configuration::urls_asked(), std::vector<std::string>{url});
        EXPECT_EQ(fake_system_configuration::scripts_run(), c.scripts);
        // Matters most for the silent script, where the code gives up waiting and must still
        // release what it holds.
        EXPECT_EQ(fake_system_configuration::live_dictionaries(), 0) << "something was not released";
    }
}

TEST(MacosPacScript, RunsThroughCFNetworkAndAnswersAsAScriptWould)
{
    using fake_system_configuration::Proxy;
    // The fake does not evaluate the script: this list is its answer whatever the text says. The
    // code turns it back into a script's own wording, so the HTTP entry becomes "PROXY
    // proxy.corp:3128" and the last one "DIRECT", joined by "; ".
    fake_system_configuration::set_script_answer(
        std::vector<Proxy>{{"kCFProxyTypeHTTP", "proxy.corp", 3128}, {"kCFProxyTypeNone"}});
    const auto answer = util::run_pac_script("function FindProxyForURL(u, h) { return 'PROXY proxy.corp:3128'; }",
                                             "http://feed.test/x", "feed.test", std::chrono::milliseconds(3000));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "PROXY proxy.corp:3128; DIRECT");
    EXPECT_EQ(fake_system_configuration::scripts_run(),
              std::vector<std::string>{
                  "script function FindProxyForURL(u, h) { return 'PROXY proxy.corp:3128'; } for http://feed.test/x"});

    // With no answer set, only the time limit can end the call. The limit passed in, 3000 ms, has
    // to appear in the message.
    fake_system_configuration::set_script_answer(std::nullopt);
    const auto silent =
        util::run_pac_script("while (true) {}", "http://feed.test/x", "feed.test", std::chrono::milliseconds(3000));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "the proxy auto-configuration script gave no answer within 3000 ms");
    EXPECT_EQ(fake_system_configuration::live_dictionaries(), 0);
}
