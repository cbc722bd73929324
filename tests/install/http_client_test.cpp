#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>

#include "common/log_capture.hpp"
#include "common/loopback.hpp"
#include "common/recording_server.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "install/http_client.hpp"
#include "install/proxy_auto.hpp"
#include "support/log.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool accepts_connections(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// A real forward proxy, started for the test in the foreground with its own configuration. Its log
// names every request it was asked to forward ("GET http://..." or "CONNECT host:port").
class TinyProxy {
public:
    TinyProxy()
    {
        port_ = test_net::closed_port();
        const fs::path config = folder_.path() / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\n"
                              << "LogLevel Connect\nLogFile \"" << (folder_.path() / "log").string() << "\"\n";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = "tinyproxy", foreground = "-d", option = "-c", path = config.string();
        char* arguments[] = {program.data(), foreground.data(), option.data(), path.data(), nullptr};
        started_ = posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, arguments, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; started_ && i < 500 && !accepts_connections(port_); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    ~TinyProxy()
    {
        if (!started_) {
            return;
        }
        // A SIGTERM that lands while the proxy is still starting can be lost; then it must be killed.
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    [[nodiscard]] bool running() const { return started_ && accepts_connections(port_); }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // "GET http://127.0.0.1:1234/path", "CONNECT 127.0.0.1:1234", in the order they came.
    [[nodiscard]] std::vector<std::string> requests() const
    {
        std::vector<std::string> found;
        std::ifstream log(folder_.path() / "log");
        const std::string marker = "): ";
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find("Request (file descriptor ");
            if (at != std::string::npos) {
                std::string request = line.substr(line.find(marker, at) + marker.size());
                found.push_back(request.substr(0, request.rfind(" HTTP/")));
            }
        }
        return found;
    }

private:
    test_files::TempDir folder_;
    int port_ = 0;
    pid_t pid_ = 0;
    bool started_ = false;
};

// Stands in for an https server: it takes connections and closes them, so a request fails after
// reaching it either directly or through a proxy tunnel. Only the proxy's log tells the two apart.
class ClosingListener {
public:
    ClosingListener()
    {
        std::tie(socket_, port_) = test_net::loopback_socket(16);
        thread_ = std::thread([this] {
            for (int client; (client = ::accept(socket_, nullptr, nullptr)) >= 0;) {
                ++connections;
                ::close(client);
            }
        });
    }
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;
    ~ClosingListener()
    {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }

    [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    [[nodiscard]] std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

    std::atomic<int> connections = 0;

private:
    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sets the proxy variables of one case, with every other proxy variable removed.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values)
    {
        for (const char* name : test_env::proxy_variables) {
            environment_.unset(name);
        }
        for (const auto& [name, value] : values) {
            environment_.set(name, value);
        }
    }

private:
    test_env::ScopedEnv environment_;
};

std::vector<std::string> proxy_lines(const test_log::LogCapture& log)
{
    const std::string prefix = "[online_installer][INFO] ";
    std::vector<std::string> lines;
    for (const auto& line : log.starting_with(prefix + "use http")) {
        lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

} // namespace

class HttpClientProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxy.running()) << "tinyproxy is needed: ./dev setup";
        http_target.answer_others(200, "ok");
    }

    TinyProxy proxy;
    test_server::RecordingServer http_target;
    ClosingListener https_target;
};

TEST_F(HttpClientProfile, ProxyVariablesPickOneProxyForOneScheme)
{
    const std::string p = proxy.address();
    const std::string unused = "127.0.0.1:" + std::to_string(test_net::closed_port()); // fails any request sent to it
    struct Case {
        std::map<std::string, std::string> environment;
        bool http_through_proxy;
        bool https_through_proxy;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {{{"http_proxy", p}}, true, false, {"use http proxy: http://" + p}},
        {{{"HTTP_PROXY", "http://" + p}, {"HTTPS_PROXY", p}}, true, false, {"use http proxy: http://" + p}},
        {{{"HTTP_PROXY", p}, {"http_proxy", unused}}, true, false, {"use http proxy: http://" + p}},
        {{{"HTTPS_PROXY", p}, {"https_proxy", unused}}, false, true, {"use https proxy: http://" + p}},
        {{{"https_proxy", p}}, false, true, {"use https proxy: http://" + p}},
        // A value that is not UTF-8 counts as not set.
        {{{"HTTP_PROXY", "\xff\xfe"}, {"http_proxy", p}}, true, false, {"use http proxy: http://" + p}},
        // Without a proxy variable the environment's ALL_PROXY and NO_PROXY decide ...
        {{{"ALL_PROXY", "http://" + p}}, true, true, {}},
        {{{"ALL_PROXY", "http://" + p}, {"NO_PROXY", "127.0.0.1"}}, false, false, {}},
        {{}, false, false, {}},
        // ... but once a variable named a proxy they are not consulted.
        {{{"http_proxy", p}, {"ALL_PROXY", "http://" + unused}}, true, false, {"use http proxy: http://" + p}},
        {{{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, true, false, {"use http proxy: http://" + p}},
        {{{"https_proxy", p}, {"no_proxy", "*"}}, false, true, {"use https proxy: http://" + p}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const ProxyEnvironment environment(c.environment);
        const test_log::LogCapture log;
        const auto before = proxy.requests().size();
        const int reached_before = https_target.connections;

        const auto client = installer::create_http_client(std::nullopt);
        ASSERT_TRUE(client) << client.error().message();
        const std::string path = "/case/" + std::to_string(i);
        const auto http = client->fetch({.url = http_target.url(path)});
        ASSERT_TRUE(http) << http.error().message;
        EXPECT_EQ(http->body, "ok");
        const auto https = client->fetch({.url = https_target.url()});
        EXPECT_FALSE(https);
        EXPECT_EQ(https_target.connections, reached_before + 1);

        std::vector<std::string> expected;
        if (c.http_through_proxy) {
            expected.push_back("GET " + http_target.url(path));
        }
        if (c.https_through_proxy) {
            expected.push_back("CONNECT " + https_target.authority());
        }
        const auto requests = proxy.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
                  expected);
        EXPECT_EQ(proxy_lines(log), c.log);
    }
}

TEST_F(HttpClientProfile, AProxyValueThatIsNoProxyUrlFailsTheBuildAfterItsLogLine)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{{"HTTP_PROXY", ""}, {"http_proxy", proxy.address()}}, "use http proxy: (not a proxy address)"},
        {{{"http_proxy", ""}, {"HTTPS_PROXY", proxy.address()}}, "use http proxy: (not a proxy address)"},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", proxy.address()}}, "use https proxy: (not a proxy address)"},
        {{{"HTTP_PROXY", "socks5://" + proxy.address()}}, "use http proxy: socks5://" + proxy.address()},
        {{{"HTTPS_PROXY", "http://"}}, "use https proxy: (not a proxy address)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const ProxyEnvironment environment(c.environment);
        const test_log::LogCapture log;

        const auto client = installer::create_http_client(std::nullopt);

        ASSERT_FALSE(client);
        EXPECT_NE(client.error().message().find("proxy"), std::string::npos) << client.error().message();
        EXPECT_EQ(proxy_lines(log), std::vector<std::string>{c.log});
    }
}

TEST_F(HttpClientProfile, EveryRequestCarriesTheFixedUserAgentAndNoOtherProxyLine)
{
    const ProxyEnvironment environment({});
    const test_log::LogCapture log;
    const auto client = installer::create_http_client(90);
    ASSERT_TRUE(client) << client.error().message();

    ASSERT_TRUE(client->fetch({.url = http_target.url("/plain")}));
    ASSERT_TRUE(client->fetch({.url = http_target.url("/ranged"), .headers = {{"Range", "bytes=10-"}}}));

    const auto seen = http_target.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.headers.count("User-Agent"), 1u);
        EXPECT_EQ(request.header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "OnlineInstaller/0.0.1");
    }
    EXPECT_EQ(installer::http_user_agent.size(), 102u);
    EXPECT_TRUE(proxy_lines(log).empty());
}

TEST_F(HttpClientProfile, AProxysUserAndPasswordNeverReachTheLogFile)
{
    const std::string p = proxy.address();
    // Each password, whole or in part, must appear nowhere; each is long enough to be found.
    const std::vector<std::string> passwords = {"pa<ss7>qx", "zq'x'kv", "zq\"x\"kv",   "zq/x/kv/j", "zq#x#kv",
                                                "zq?x?kv",   "zq x kv", "zq%40x%40kv", "zqxkv-9"};
    for (std::size_t index = 0; index < passwords.size(); ++index) {
        const std::string& password = passwords[index];
        // The last one is a value without a scheme.
        const bool schemeless = index + 1 == passwords.size();
        const std::string variable = index % 2 == 0 ? "HTTP_PROXY" : "https_proxy";
        const std::string value = (schemeless ? "" : "http://") + std::string("user:") + password + "@" + p;
        SCOPED_TRACE(variable + "=" + value);
        const ProxyEnvironment environment(std::map<std::string, std::string>{{variable, value}});
        const test_files::TempDir folder;
        const fs::path file = folder.path() / "installer.log";
        // At the debug level the client's own lines name the proxy of every request too.
        support::log::configure({std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string())},
                                spdlog::level::debug);

        const auto client = installer::create_http_client(std::nullopt);
        ASSERT_TRUE(client) << client.error().message();
        const auto http = client->fetch({.url = http_target.url("/through")});
        const auto https = client->fetch({.url = https_target.url()});
        support::log::configure({}, spdlog::level::info);

        const std::string content = test_files::read_file(file);
        // Any 3 characters of the password in a row would be a leak; "zq" and "kv" are in no log text.
        for (std::size_t start = 0; start + 3 <= password.size(); ++start) {
            const std::string piece = password.substr(start, 3);
            EXPECT_EQ(content.find(piece), std::string::npos) << piece << "\n" << content;
        }
        const std::string scheme = variable == "HTTP_PROXY" ? "http" : "https";
        EXPECT_NE(content.find("[online_installer][INFO] use " + scheme + " proxy: http://" + p + "\n"),
                  std::string::npos)
            << content;
        EXPECT_NE(content.find(" through http://" + p), std::string::npos) << content;
        if (variable == "HTTP_PROXY") {
            ASSERT_TRUE(http) << http.error().message;
        }
    }
}

TEST(HttpClientLimits, ConnectAndReadLimitsAreTheGivenSecondsOrThirty)
{
    const ProxyEnvironment environment({});
    struct Case {
        std::optional<std::uint64_t> seconds;
        std::chrono::milliseconds limit;
    };
    for (const auto& c : {Case{std::nullopt, 30s}, Case{90, 90s}, Case{1, 1s}}) {
        const auto client = installer::create_http_client(c.seconds);
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_EQ(client->config().connect_timeout, c.limit);
        EXPECT_EQ(client->config().read_timeout, c.limit);
        EXPECT_EQ(client->config().total_timeout, std::nullopt);
    }
    // No overflow for the largest value a caller can pass.
    const auto longest = installer::create_http_client(UINT64_MAX);
    ASSERT_TRUE(longest);
    EXPECT_GT(longest->config().read_timeout, std::chrono::hours(24 * 365 * 1000));
}

TEST(PacAnswer, GivesTheProxiesToTryInOrder)
{
    const struct {
        std::string answer;
        std::vector<std::string> proxies;
    } cases[] = {
        {"DIRECT", {""}},
        {"PROXY a.test:8080; PROXY b.test:3128; DIRECT", {"http://a.test:8080", "http://b.test:3128", ""}},
        {"  proxy a.test:8080 ;HTTPS s.test:443;SOCKS c.test:1080; SOCKS5 d.test:1; SOCKS4 e.test:2",
         {"http://a.test:8080", "https://s.test:443", "socks5h://c.test:1080", "socks5h://d.test:1",
          "socks4a://e.test:2"}},
        // Unknown kinds, missing or odd addresses are skipped; nothing left is direct.
        {"QUIC q.test:1; PROXY; PROXY user@x.test:1; PROXY ok.test:1", {"http://ok.test:1"}},
        {"", {""}},
        {"FTP f.test:21", {""}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(installer::parse_pac_answer(test.answer), test.proxies) << test.answer;
    }
}
