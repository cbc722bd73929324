#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>

#include "brand/build_settings.hpp"
#include "common/endless_body.hpp"
#include "common/log_capture.hpp"
#include "common/recording_server.hpp"
#include "common/report_server.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "report/bug_report.hpp"
#include "report/gunzip.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;
using test_server::ReportServer;

namespace {

constexpr const char* app_id = "com.vellora.tonemill";
constexpr const char* product = "Vellora Tonemill";
constexpr const char* version = "1.1.3";

struct LogLine {
    std::string target;
    std::string level;
    std::string message;
};

class BugReport : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : test_env::proxy_variables) {
            environment_.unset(name);
        }
        environment_.unset("BUG_REPORT_CONFIG_URL");
        environment_.set("HOME", home_.string());
        capture_log();
    }

    void TearDown() override { log_.reset(); }

    // Lines are captured and, when asked, go to the log file the report uploads.
    void capture_log(const std::optional<fs::path>& also_to_file = std::nullopt)
    {
        log_.reset();
        std::vector<spdlog::sink_ptr> also;
        if (also_to_file) {
            also.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(also_to_file->string()));
        }
        log_.emplace(std::move(also), spdlog::level::info);
    }

    std::vector<LogLine> log_lines() const
    {
        static const std::regex layout(R"(^\[([^\]]*)\]\[([A-Z]+)\] (.*)$)");
        std::vector<LogLine> lines;
        for (const auto& line : log_->lines()) {
            std::smatch parts;
            if (std::regex_match(line, parts, layout)) {
                lines.push_back({parts[1], parts[2], parts[3]});
            }
        }
        return lines;
    }

    // Every message, "target: message", all of them required to be at INFO.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& line : log_lines()) {
            // Whether the desktop's proxies are consulted depends on who runs the tests, not on the report.
            if (line.target == "online_installer::util") {
                continue;
            }
            EXPECT_EQ(line.level, "INFO") << line.message;
            out.push_back(line.target + ": " + line.message);
        }
        return out;
    }

    fs::path log_file() const
    {
        return home_ / "Library" / "Logs" / "com.vellora.tonemill.installer" / "Vellora Tonemill Installer.log";
    }

    void write_log_file(const std::string& content) const { test_files::write_file(log_file(), content); }

    static std::string config_body(const std::string& server_url)
    {
        return R"({"version":2,"server_url":")" + server_url + R"("})";
    }

    test_files::TempDir temp_;
    fs::path home_ = temp_.path();
    test_env::ScopedEnv environment_;
    std::optional<test_log::LogCapture> log_;
};

std::vector<std::pair<std::string, std::string>> text_parts(const test_server::RecordedRequest& request)
{
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& part : request.parts) {
        if (part.filename.empty()) {
            parts.emplace_back(part.name, part.content);
        }
    }
    return parts;
}

const std::string report_target = "online_installer::report: ";
const std::string install_target = "online_installer: ";

} // namespace

// Configuration request

TEST_F(BugReport, ConfigurationIsAskedWithTheThreeQueryParametersAndNoUserAgent)
{
    ReportServer server;
    server.answer_config(200, config_body("https://reports.example/upload"));

    const auto config = report::get_bug_report_config(app_id, version, server.url(ReportServer::config_path));

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, (report::BugReportConfig{2, "https://reports.example/upload"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, ReportServer::config_path);
    EXPECT_EQ(requests[0].params, (httplib::Params{{"appIdentifier", "com.vellora.tonemill.installer"},
                                                   {"versionNubmer", "1.1.3"},
                                                   {"reqType", "getconfig"}}));
    EXPECT_FALSE(requests[0].headers.contains("User-Agent"));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              report_target + "start get bug report config, com.vellora.tonemill.installer, 1.1.3"}));
}

TEST_F(BugReport, ConfigurationQueryIsFormUrlEncoded)
{
    ReportServer server;
    server.answer_config(200, config_body("https://reports.example/upload"));

    ASSERT_TRUE(report::get_bug_report_config("a b&c=d/é", "", server.url(ReportServer::config_path)));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string query = requests[0].target.substr(requests[0].target.find('?') + 1);
    std::set<std::string> pairs;
    std::istringstream in(query);
    for (std::string pair; std::getline(in, pair, '&');) {
        pairs.insert(pair);
    }
    EXPECT_EQ(pairs, (std::set<std::string>{"appIdentifier=a+b%26c%3Dd%2F%C3%A9.installer",
                                            "versionNubmer=", "reqType=getconfig"}));
}

struct RefusedCase {
    const char* label;
    int status;
    std::string body;
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.label;
}

class RefusedConfiguration : public BugReport, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedConfiguration, FailsWithTheFixedMessageAndLeavesTheUrlEmpty)
{
    ReportServer server;
    server.answer_config(GetParam().status, GetParam().body);

    const auto config = report::get_bug_report_config(app_id, version, server.url(ReportServer::config_path));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "Failed to get bug report config");

    auto url = std::make_shared<report::ReportServerUrl>();
    report::run_bug_report_config_task(url, app_id, version, server.url(ReportServer::config_path));
    auto held = url->try_lock();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(url->url(held), "");

    const std::string start = report_target + "start get bug report config, com.vellora.tonemill.installer, 1.1.3";
    const std::string refused = report_target + "Failed to get bug report config";
    EXPECT_EQ(messages(), (std::vector<std::string>{start, refused, start, refused}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedConfiguration,
    testing::Values(RefusedCase{"version_1", 200, R"({"version":1,"server_url":"https://reports.example/u"})"},
                    RefusedCase{"version_3", 200, R"({"version":3,"server_url":"https://reports.example/u"})"},
                    RefusedCase{"empty_server_url", 200, R"({"version":2,"server_url":""})"},
                    RefusedCase{"status_500_with_valid_body", 500,
                                R"({"version":2,"server_url":"https://reports.example/u"})"},
                    RefusedCase{"status_404_not_json", 404, "<html>not here</html>"},
                    RefusedCase{"status_302_without_location", 302, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BugReport, ConfigurationBodyThatIsNotAConfigEndsTheTaskWithItsReason)
{
    ReportServer server;
    server.answer_config(200, R"({"version":"2","server_url":"https://reports.example/u"})");

    const auto config = report::get_bug_report_config(app_id, version, server.url(ReportServer::config_path));
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message().find("version"), std::string::npos);

    auto url = std::make_shared<report::ReportServerUrl>();
    report::run_bug_report_config_task(url, app_id, version, server.url(ReportServer::config_path));
    auto held = url->try_lock();
    EXPECT_EQ(url->url(held), "");
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], report_target + "invalid bug report config: " + config.error().message());
}

TEST_F(BugReport, ConfigurationBodyOfUpTo64KiBIsReadAndALargerOneIsRefused)
{
    constexpr std::size_t limit = 64 * 1024;
    const std::string config = config_body("https://reports.example/u");
    for (const std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        ReportServer server;
        server.answer_config(200, config + std::string(size - config.size(), ' '));

        const auto answer = report::get_bug_report_config(app_id, version, server.url(ReportServer::config_path));

        if (size == limit) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(answer->server_url, "https://reports.example/u");
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message(), "the bug report config is larger than 64 KiB");
        }
    }
}

TEST_F(BugReport, EndlessConfigurationBodyFailsAtItsLimitWithoutReceivingTheRest)
{
    test_server::EndlessBodyServer server("application/json");
    const test_memory::PeakGrowth memory;

    const auto config = report::get_bug_report_config(app_id, version, server.url(ReportServer::config_path));

    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "the bug report config is larger than 64 KiB");
    EXPECT_LT(server.bytes_sent(), 32u << 20);
    if (const auto grown = memory.bytes()) {
        EXPECT_LT(*grown, 24u << 20);
    }
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  report_target + "start get bug report config, com.vellora.tonemill.installer, 1.1.3",
                  report_target + "invalid bug report config: the bug report config is larger than 64 KiB"}));
}

TEST_F(BugReport, UnreachableConfigurationEndpointFailsWithOnlyTheStartLine)
{
    std::string closed_url;
    {
        ReportServer gone;
        closed_url = gone.url(ReportServer::config_path);
    }

    const auto config = report::get_bug_report_config(app_id, version, closed_url);

    ASSERT_FALSE(config);
    EXPECT_FALSE(config.error().message().empty());
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              report_target + "start get bug report config, com.vellora.tonemill.installer, 1.1.3"}));
}

TEST_F(BugReport, ConfigurationTaskStoresTheServerUrlAndSaysSo)
{
    ReportServer server;
    server.answer_config(200, R"({"server_url":"https://reports.example/u","version":2,"x":[1]})");
    auto url = std::make_shared<report::ReportServerUrl>();

    report::run_bug_report_config_task(url, app_id, version, server.url(ReportServer::config_path));

    auto held = url->try_lock();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(url->url(held), "https://reports.example/u");
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              report_target + "start get bug report config, com.vellora.tonemill.installer, 1.1.3",
                              install_target + "get report url: https://reports.example/u",
                              install_target + "success get bug report config"}));
}

TEST_F(BugReport, ConfigurationUrlComesFromTheEnvironmentWhenSet)
{
    EXPECT_EQ(report::bug_report_config_url(),
              "https://" + std::string(brand::report_config_host) + "/bugreport/BugReport.php");
    environment_.set("BUG_REPORT_CONFIG_URL", "http://127.0.0.1:9/bugreport/BugReport.php");
    EXPECT_EQ(report::bug_report_config_url(), "http://127.0.0.1:9/bugreport/BugReport.php");
    environment_.set("BUG_REPORT_CONFIG_URL", "");
    EXPECT_EQ(report::bug_report_config_url(),
              "https://" + std::string(brand::report_config_host) + "/bugreport/BugReport.php");
}

// Upload

TEST_F(BugReport, UploadSendsTheNinePartsInOrderWithTheGzippedLog)
{
    ReportServer server;
    std::string content = "[2024-05-01][08:15:42][online_installer][INFO] install failed\n";
    content += std::string("\0\x01\xff binary tail\r\n", 17);
    write_log_file(content);

    const auto sent = report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version);

    ASSERT_TRUE(sent) << sent.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.content_type.starts_with("multipart/form-data; boundary=")) << request.content_type;
    EXPECT_FALSE(request.headers.contains("User-Agent"));

    std::vector<std::string> names;
    for (const auto& part : request.parts) {
        names.push_back(part.name);
        EXPECT_EQ(part.content_type, "") << part.name << " must carry no content type";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app_id", "app_detail_name", "app_version", "email", "error_code",
                                               "os_type", "guid", "uid", "upload1"}));
    ASSERT_EQ(request.parts.size(), 9u);

    const auto texts = text_parts(request);
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0].second, "com.vellora.tonemill.installer");
    EXPECT_EQ(texts[1].second, "Vellora Tonemill");
    EXPECT_EQ(texts[2].second, "1.1.3");
    EXPECT_EQ(texts[3].second, brand::report_email);
    EXPECT_EQ(texts[4].second, "9999");
    EXPECT_EQ(texts[5].second, "mac");
    EXPECT_TRUE(std::regex_match(texts[6].second,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << texts[6].second;
    EXPECT_EQ(texts[7].second, "00:00:00:00:00:00");

    const auto& file = request.parts[8];
    EXPECT_EQ(file.filename, "com.vellora.tonemill.installer-mac.zip");
    EXPECT_EQ(report_test::gunzip(file.content), content);

    EXPECT_EQ(messages(), (std::vector<std::string>{report_target + "log path is \"" + log_file().string() + "\"",
                                                    report_target + "report data sent successfully!"}));
}

TEST_F(BugReport, TwoReportsDifferOnlyInTheirGuid)
{
    ReportServer server;
    write_log_file("one line\n");

    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version));
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = text_parts(requests[0]);
    auto second = text_parts(requests[1]);
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(first[6].first, "guid");
    EXPECT_NE(first[6].second, second[6].second);
    first.erase(first.begin() + 6);
    second.erase(second.begin() + 6);
    EXPECT_EQ(first, second);
}

TEST_F(BugReport, RejectedUploadIsLoggedWithItsStatusAndNotSentAgain)
{
    ReportServer server;
    server.answer_upload(413);
    write_log_file("one line\n");

    const auto sent = report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version);

    EXPECT_TRUE(sent);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(messages(), (std::vector<std::string>{report_target + "log path is \"" + log_file().string() + "\"",
                                                    report_target + "Failed to send form data: 413"}));
}

TEST_F(BugReport, MissingLogFileSendsNothing)
{
    ReportServer server;

    EXPECT_TRUE(report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version));

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(messages(), (std::vector<std::string>{report_target + "log path is \"" + log_file().string() + "\""}));
}

TEST_F(BugReport, LogPathIsQuotedWithSpecialCharactersEscaped)
{
    ReportServer server;

    EXPECT_TRUE(
        report::report_error_to_server(server.url(ReportServer::upload_path), app_id, "Tone \"mill\"\\2\n", version));

    const std::string folder = (home_ / "Library" / "Logs" / "com.vellora.tonemill.installer").string();
    EXPECT_EQ(messages(), (std::vector<std::string>{report_target + "log path is \"" + folder +
                                                    "/Tone \\\"mill\\\"\\\\2\\n Installer.log\""}));
}

TEST_F(BugReport, NoHomeFolderSendsNothingAndLogsNothing)
{
    ReportServer server;
    write_log_file("one line\n");
    environment_.unset("HOME");

    EXPECT_TRUE(report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version));

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(messages().empty());
}

TEST_F(BugReport, UnreadableLogFileSendsNothing)
{
    ReportServer server;
    fs::create_directories(log_file()); // a folder where the file should be

    EXPECT_FALSE(report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version));

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(BugReport, UnusableServerUrlIsAnErrorWithoutAnyRequest)
{
    write_log_file("one line\n");
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/upload", "http://"}) {
        const auto sent = report::report_error_to_server(url, app_id, product, version);
        EXPECT_FALSE(sent) << url;
        if (!sent) {
            EXPECT_FALSE(sent.error().message().empty());
        }
    }
}

TEST_F(BugReport, StalledServersAreGivenUpAtTheTimeLimit)
{
    ReportServer server;
    write_log_file("one line\n");
    const report::RequestOptions limits{std::chrono::seconds(1), std::chrono::seconds(1)};

    EXPECT_FALSE(report::get_bug_report_config(app_id, version, server.url(ReportServer::stalled_config_path), limits));
    EXPECT_FALSE(report::report_error_to_server(server.url(ReportServer::stalled_upload_path), app_id, product, version,
                                                limits));
    EXPECT_EQ(server.requests().size(), 2u);
}

// Report on failure, as the install command runs it

TEST_F(BugReport, FailureIsReportedWithTheReportLineInsideTheUploadedLog)
{
    ReportServer server;
    write_log_file("[2024-05-01][08:15:42][online_installer][ERROR] failed to install app: Download failed\n");
    capture_log(log_file());
    report::ReportServerUrl url;
    url.store(server.url(ReportServer::upload_path));

    EXPECT_TRUE(report::report_failure_if_configured(url, app_id, product, version));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].parts.size(), 9u);
    const auto uploaded = report_test::gunzip(requests[0].parts[8].content);
    ASSERT_TRUE(uploaded);
    EXPECT_NE(uploaded->find("failed to install app: Download failed\n"), std::string::npos);
    EXPECT_NE(
        uploaded->find("[online_installer][INFO] report error to " + server.url(ReportServer::upload_path) + "\n"),
        std::string::npos);
    EXPECT_NE(uploaded->find("[online_installer::report][INFO] log path is"), std::string::npos);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{install_target + "report error to " + server.url(ReportServer::upload_path),
                                        report_target + "log path is \"" + log_file().string() + "\"",
                                        report_target + "report data sent successfully!"}));
    // The lock is given back once the upload is over.
    EXPECT_TRUE(url.try_lock().owns_lock());
}

TEST_F(BugReport, UploadedLogNeverHoldsAProxyPassword)
{
    ReportServer server;
    write_log_file("");
    capture_log(log_file());
    support::log::get("online_installer")->info("use http proxy: {}", "http://user:hunter2@proxy.example:3128");
    support::log::get("online_installer")->info("use https proxy: {}", "user:hunter2@proxy.example:3128");

    ASSERT_TRUE(report::report_error_to_server(server.url(ReportServer::upload_path), app_id, product, version));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto uploaded = report_test::gunzip(requests.at(0).parts.at(8).content);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->find("hunter2"), std::string::npos) << *uploaded;
    EXPECT_NE(uploaded->find("use http proxy: http://***@proxy.example:3128\n"), std::string::npos) << *uploaded;
    EXPECT_NE(uploaded->find("use https proxy: ***@proxy.example:3128\n"), std::string::npos) << *uploaded;
}

TEST_F(BugReport, FailureBeforeTheConfigurationArrivedSendsNoReport)
{
    ReportServer server;
    write_log_file("one line\n");
    report::ReportServerUrl url;

    EXPECT_FALSE(report::report_failure_if_configured(url, app_id, product, version));

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(url.try_lock().owns_lock());
}

TEST_F(BugReport, FailureWhileTheConfigurationIsStillOnItsWaySendsNoReport)
{
    write_log_file("one line\n");
    auto url = std::make_shared<report::ReportServerUrl>();
    std::future<void> task;
    {
        ReportServer server;
        task = std::async(std::launch::async, [url, config = server.url(ReportServer::stalled_config_path)] {
            report::run_bug_report_config_task(url, app_id, version, config);
        });
        while (server.requests().empty()) {
            std::this_thread::yield();
        }

        EXPECT_FALSE(report::report_failure_if_configured(*url, app_id, product, version));
        EXPECT_EQ(server.requests().size(), 1u);
    } // the stalled answer is released here, and the task may end
    task.get();
    for (const auto& line : messages()) {
        EXPECT_FALSE(line.starts_with(install_target + "report error to")) << line;
    }
}

TEST_F(BugReport, FailureWhileTheUrlIsLockedSendsNoReportAndDoesNotWait)
{
    ReportServer server;
    write_log_file("one line\n");
    report::ReportServerUrl url;
    url.store(server.url(ReportServer::upload_path));
    auto held = url.try_lock();
    ASSERT_TRUE(held.owns_lock());

    // Run from another thread: a waiting lock would hang this test rather than pass it.
    auto attempt = std::async(std::launch::async,
                              [&] { return report::report_failure_if_configured(url, app_id, product, version); });
    EXPECT_FALSE(attempt.get());

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(messages().empty());
}

TEST_F(BugReport, ConfigurationTaskThenFailureReportsToTheAnnouncedServer)
{
    ReportServer server;
    server.answer_config(200, config_body(server.url(ReportServer::upload_path)));
    write_log_file("one line\n");
    auto url = std::make_shared<report::ReportServerUrl>();

    auto task = std::async(std::launch::async, [url, config = server.url(ReportServer::config_path)] {
        report::run_bug_report_config_task(url, app_id, version, config);
    });
    task.get();

    EXPECT_TRUE(report::report_failure_if_configured(*url, app_id, product, version));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, ReportServer::upload_path);
}

// Proxies from the environment

namespace {

// Plays an http proxy: answers every absolute-form request itself and remembers its target.
class ProxyStandIn : public test_server::RecordingServer {
public:
    ProxyStandIn() { answer_others(200, R"({"version":2,"server_url":"through the proxy"})", "application/json"); }
};

struct ProxyCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> environment; // "{proxy}" stands for the stand-in
    bool through_proxy;
};

void PrintTo(const ProxyCase& c, std::ostream* out)
{
    *out << c.label;
}

} // namespace

class ReportProxy : public BugReport, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ReportProxy, EachSchemeUsesItsOwnVariableWithTheUsualFallbacks)
{
    ReportServer server;
    server.answer_config(200, config_body("direct"));
    ProxyStandIn proxy;
    for (const auto& [name, value] : GetParam().environment) {
        const std::string text = value;
        environment_.set(name, text == "{proxy}"        ? "http://" + proxy.address()
                               : text == "{bare proxy}" ? proxy.address()
                                                        : text);
    }

    const auto config = report::get_bug_report_config(app_id, version, server.url(ReportServer::config_path));

    ASSERT_TRUE(config) << config.error().message();
    if (GetParam().through_proxy) {
        EXPECT_EQ(config->server_url, "through the proxy");
        ASSERT_EQ(proxy.targets().size(), 1u);
        EXPECT_TRUE(proxy.targets()[0].starts_with(server.url(ReportServer::config_path) + "?")) << proxy.targets()[0];
    } else {
        EXPECT_EQ(config->server_url, "direct");
        EXPECT_TRUE(proxy.targets().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ReportProxy,
    testing::Values(
        ProxyCase{"none", {}, false}, ProxyCase{"upper_case_http", {{"HTTP_PROXY", "{proxy}"}}, true},
        ProxyCase{"lower_case_http", {{"http_proxy", "{proxy}"}}, true},
        ProxyCase{"upper_case_wins", {{"HTTP_PROXY", "{proxy}"}, {"http_proxy", "http://127.0.0.1:9"}}, true},
        ProxyCase{"empty_upper_case_falls_back", {{"HTTP_PROXY", ""}, {"http_proxy", "{proxy}"}}, true},
        ProxyCase{"bare_host_and_port", {{"HTTP_PROXY", "{bare proxy}"}}, true},
        ProxyCase{"https_variables_leave_http_direct", {{"HTTPS_PROXY", "{proxy}"}, {"https_proxy", "{proxy}"}}, false},
        ProxyCase{"all_proxy", {{"ALL_PROXY", "{proxy}"}}, true},
        ProxyCase{"no_proxy_excludes_the_host", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false},
        ProxyCase{"lower_case_no_proxy", {{"HTTP_PROXY", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false},
        ProxyCase{"no_proxy_with_all_proxy", {{"ALL_PROXY", "{proxy}"}, {"NO_PROXY", "*"}}, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BugReport, UploadGoesThroughTheUpperCaseHttpProxy)
{
    test_server::RecordingServer proxy;
    environment_.set("HTTP_PROXY", "http://" + proxy.address());
    write_log_file("one line\n");

    // The proxy answers 404 to everything, so the answer is an error status: what counts is where it went.
    EXPECT_TRUE(report::report_error_to_server("http://reports.invalid/upload", app_id, product, version));
    EXPECT_EQ(messages().back(), report_target + "Failed to send form data: 404");
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://reports.invalid/upload"});
}
