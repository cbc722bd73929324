#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/range_server.hpp"
#include "common/temp_dir.hpp"
#include "main/install_command.hpp"
#include "main/install_test_support.hpp"
#include "util/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using install_test::Entry;
using install_test::read_file;
using install_test::SampleProduct;
using namespace std::chrono_literals;

// The bug-report configuration endpoint and report server on 127.0.0.1. The configuration answer
// can be held back until the test lets it go.
class ReportServer {
public:
    ReportServer()
    {
        server_.Get("/config", [this](const httplib::Request&, httplib::Response& response) {
            {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return !held_; });
            }
            response.set_content(R"({"version":2,"server_url":")" + url("/upload") + R"("})", "application/json");
        });
        server_.Post("/upload", [this](const httplib::Request&, httplib::Response& response) {
            ++uploads_;
            response.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;
    ~ReportServer()
    {
        answer_config();
        server_.stop();
        thread_.join();
    }

    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    void hold_config()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void answer_config()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        released_.notify_all();
    }
    [[nodiscard]] int uploads() const { return uploads_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::atomic<int> uploads_{0};
};

// Records, with each event, how many reports had arrived when it was sent.
class OrderSink final : public installer::EventSink {
public:
    explicit OrderSink(const ReportServer& reports) : reports_(reports) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        if (event == installer::install_finished) {
            uploads_at_finish = reports_.uploads();
        }
        events.emit(event, payload);
    }
    install_test::RecordingSink events;
    int uploads_at_finish = -1;

private:
    const ReportServer& reports_;
};

class InstallCommand : public ::testing::Test {
protected:
    test_files::TempDir temp;
    fs::path home = temp.path() / "home";
    util_test::ScopedEnv home_env{"HOME", home.string()};
    util_test::ScopedEnv xdg_env{"XDG_DATA_HOME", std::nullopt};
    util_test::ScopedEnv feed_env{"FEED_URL", std::nullopt};
    util_test::ScopedEnv path_env{"PATH", install_test::stand_ins.string() + ":" + std::getenv("PATH")};
    util_test::ScopedEnv open_log_env{"XDG_OPEN_LOG", (temp.path() / "xdg-open.log").string()};
    test_server::RangeServer server;
    ReportServer reports;
    util_test::ScopedEnv report_env{"BUG_REPORT_CONFIG_URL", reports.url("/config")};
    SampleProduct product{temp.path() / "product"};
    test_log::LogCapture log;

    fs::path bundle = home / "Applications" / SampleProduct::bundle_name();

    void SetUp() override { fs::create_directories(home); }

    // Each call's configuration task runs on after the call; it must not log into the next test.
    void TearDown() override
    {
        reports.answer_config();
        const auto calls = log.starting_with("[online_installer][INFO] install ").size();
        for (int i = 0; i < 1000 && log.starting_with("[online_installer][INFO] success get bug report config").size() < calls; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // Holds every feed request until the returned promise is set.
    std::shared_ptr<std::promise<void>> hold_feed()
    {
        auto release = std::make_shared<std::promise<void>>();
        server.set_fault([gate = release->get_future().share()](const httplib::Request& request, httplib::Response&,
                                                                 std::size_t) {
            if (request.path == "/latest-mac.yml") {
                gate.wait();
            }
            return false;
        });
        return release;
    }

    void wait_for_log_line(const std::string& line)
    {
        for (int i = 0; i < 1000 && log.starting_with(line).empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(log.starting_with(line).empty()) << line;
    }
};

TEST_F(InstallCommand, SuccessTellsThePageThenOpensTheBundleFromTheOverriddenFeed)
{
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    util_test::ScopedEnv feed("FEED_URL", server.url("/latest-mac.yml"));
    install_test::RecordingSink sink;

    installer::install(sink, SampleProduct::app_info("http://127.0.0.1:9/page-feed.yml"));

    EXPECT_EQ(sink.payloads(installer::install_finished), std::vector<std::string>{R"({"error":false,"message":null})"});
    EXPECT_EQ(sink.events().back().name, installer::install_finished);
    EXPECT_EQ(read_file(temp.path() / "xdg-open.log"), "1\n" + bundle.string() + "\n");
    EXPECT_EQ(log.starting_with("[online_installer][INFO] install "),
              std::vector<std::string>{"[online_installer][INFO] install audio/tonemill/vellora, name: "
                                       "Vellora Tonemill Converter, com.vellora.tonemill, feed " +
                                       server.url("/latest-mac.yml")});
    EXPECT_TRUE(fs::is_directory(bundle));
}

TEST_F(InstallCommand, FailureBeforeTheReportServerIsKnownSendsNoReport)
{
    reports.hold_config();
    server.put("/latest-mac.yml", "not: [a feed");
    install_test::RecordingSink sink;

    installer::install(sink, SampleProduct::app_info(server.url("/latest-mac.yml")));
    reports.answer_config();

    const auto finished = sink.payloads(installer::install_finished);
    ASSERT_EQ(finished.size(), 1u);
    const auto result = nlohmann::json::parse(finished[0]);
    EXPECT_EQ(result["error"], true);
    const std::string message = result["message"];
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] failed to install app: "),
              std::vector<std::string>{"[online_installer][ERROR] failed to install app: " + message});
    EXPECT_TRUE(log.starting_with("[online_installer][INFO] report error to ").empty());
    EXPECT_EQ(reports.uploads(), 0);
    EXPECT_FALSE(fs::exists(temp.path() / "xdg-open.log"));
}

TEST_F(InstallCommand, FailureAfterTheReportServerIsKnownReportsBeforeTellingThePage)
{
    const fs::path log_file = home / "Library" / "Logs" / "com.vellora.tonemill.installer" /
                              "Vellora Tonemill Converter Installer.log";
    install_test::write_file(log_file, "[2024-05-01][08:15:42][online_installer][INFO] installer started\n");
    Entry missing = product.effects_entry();
    missing.served = false;
    product.publish(server, product.installer_entry(), {missing});
    // The feed is answered only once the configuration task has stored the server's address.
    server.set_fault([this](const httplib::Request& request, httplib::Response&, std::size_t) {
        if (request.path == "/latest-mac.yml") {
            wait_for_log_line("[online_installer][INFO] success get bug report config");
        }
        return false;
    });
    OrderSink sink(reports);

    installer::install(sink, SampleProduct::app_info(server.url("/latest-mac.yml")));

    EXPECT_EQ(sink.events.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":true,"message":"Download failed"})"});
    EXPECT_EQ(log.starting_with("[online_installer][INFO] report error to "),
              std::vector<std::string>{"[online_installer][INFO] report error to " + reports.url("/upload")});
    EXPECT_EQ(sink.uploads_at_finish, 1);
}

TEST_F(InstallCommand, SecondCallWhileARunIsGoingReturnsAtOnceWithoutEvents)
{
    product.publish(server, product.installer_entry(), {});
    const auto release = hold_feed();
    install_test::RecordingSink first_sink;
    auto first = std::async(std::launch::async, [&] {
        installer::install(first_sink, SampleProduct::app_info(server.url("/latest-mac.yml")));
    });
    while (server.requests().empty()) {
        std::this_thread::sleep_for(5ms);
    }

    install_test::RecordingSink second_sink;
    installer::install(second_sink, SampleProduct::app_info(server.url("/latest-mac.yml")));

    EXPECT_TRUE(second_sink.events().empty());
    release->set_value();
    first.get();
    EXPECT_EQ(first_sink.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":false,"message":null})"});
    EXPECT_EQ(log.starting_with("[online_installer][INFO] install ").size(), 1u);

    // The flag is down again: the next call is a full run of its own.
    server.set_fault({});
    install_test::RecordingSink third_sink;
    installer::install(third_sink, SampleProduct::app_info(server.url("/latest-mac.yml")));
    EXPECT_EQ(third_sink.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":false,"message":null})"});
}

} // namespace
