/*
 * Runs installer::install from start to finish against local HTTP servers and a sandboxed home
 * folder. What a run did is read from four places: the events in the sink, the captured log lines,
 * the files under the home folder and the requests the servers received. Runs share one
 * process-wide "already running" state and start a configuration task that outlives the call, so
 * several tests hold back a server answer to fix the order in which things happen. The fixture
 * waits for those tasks before the next test begins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/report_server.hpp"
#include "install/install_test_support.hpp"
#include "main/install_command.hpp"
#include "util/installation_lock.hpp"

namespace {

namespace fs = std::filesystem;
using install_test::Entry;
using install_test::read_file;
using install_test::SampleProduct;
using test_server::ReportServer;
using namespace std::chrono_literals;

// The configuration request goes to the same server, so requests are picked by path; counting them
// all would include it.
int uploads(const ReportServer& reports)
{
    int count = 0;
    for (const auto& request : reports.requests()) {
        count += request.path == ReportServer::upload_path ? 1 : 0;
    }
    return count;
}

// Records, with the install_finished event, how many reports had arrived when it was sent.
class OrderSink final : public installer::EventSink {
public:
    explicit OrderSink(const ReportServer& reports) : reports_(reports) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        // The count is taken inside emit, while install is still running. Read after install
        // returned, it could not tell a report sent before the event from one sent after it.
        if (event == installer::install_finished) {
            uploads_at_finish = uploads(reports_);
        }
        events.emit(event, payload);
    }
    install_test::RecordingSink events;
    // Stays -1 when no install_finished event came, which keeps that case apart from 0, an event
    // sent before any report had arrived.
    int uploads_at_finish = -1;

private:
    const ReportServer& reports_;
};

// Member order matters here: `reports` has to be built before `report_env`, whose initializer asks
// it for a URL. Destruction runs the other way, so the variable is put back before the server
// goes.
class InstallCommand : public install_test::InstallSandbox {
protected:
    ReportServer reports;
    test_env::ScopedEnv report_env{"BUG_REPORT_CONFIG_URL", reports.url(ReportServer::config_path)};
    // Whether the configuration endpoint answers at all in this test.
    bool config_answers = true;

    void SetUp() override
    {
        InstallSandbox::SetUp();
        // The configuration names this same server as the place for uploads, so a report sent by a
        // run ends up where uploads() can count it.
        reports.answer_config(200, R"({"version":2,"server_url":")" + reports.url(ReportServer::upload_path) + R"("})");
    }

    // Each call's configuration task runs on after the call; it must not log into the next test.
    void TearDown() override
    {
        // Each run that logged its "install " line should be matched by one success line from its
        // configuration task. The wait ends when the counts meet, or after 1000 sleeps of 10 ms,
        // about ten seconds. With `config_answers` false it is skipped, since the success line
        // would not come and the whole ten seconds would pass.
        const auto calls = log.starting_with("[online_installer][INFO] install ").size();
        for (int i = 0; config_answers && i < 1000 && configured() < calls; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // Counts finished configuration tasks by their log line; TearDown compares it with the number
    // of runs, and the report test uses it to hold back the feed.
    [[nodiscard]] std::size_t configured() const
    {
        return log.starting_with("[online_installer][INFO] success get bug report config").size();
    }

    installer::AppInfo info() const { return SampleProduct::app_info(server.url("/latest-mac.yml")); }
};

TEST_F(InstallCommand, SuccessTellsThePageThenOpensTheBundleFromTheOverriddenFeed)
{
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    test_env::ScopedEnv feed("FEED_URL", server.url("/latest-mac.yml"));
    install_test::RecordingSink sink;

    // The page's own feed address points at a port where the test serves nothing, so the run can
    // succeed only by taking FEED_URL instead.
    installer::install(sink, {}, SampleProduct::app_info("http://127.0.0.1:9/page-feed.yml"));

    EXPECT_EQ(sink.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":false,"message":null})"});
    EXPECT_EQ(sink.events().back().name, installer::install_finished);
    EXPECT_TRUE(fs::is_directory(bundle));
    if (::geteuid() == 0) {
        // Root never opens the app: it would run with root's rights.
        EXPECT_FALSE(fs::exists(programs.record("xdg-open")));
        EXPECT_EQ(log.starting_with("[online_installer][INFO] the app was not opened").size(), 1U);
    } else {
        // One argument, spaces and all.
        EXPECT_EQ(read_file(programs.record("xdg-open")), bundle.string() + "\n");
    }
    // The feed in the log line is the overriding one, which shows that the override is applied
    // before the line is written.
    EXPECT_EQ(log.starting_with("[online_installer][INFO] install "),
              std::vector<std::string>{"[online_installer][INFO] install audio/tonemill/vellora, name: "
                                       "Vellora Tonemill Converter, com.vellora.tonemill, feed " +
                                       server.url("/latest-mac.yml")});
}

TEST_F(InstallCommand, FailureBeforeTheReportServerIsKnownSendsNoReport)
{
    // Tells TearDown not to wait: the address set on the next line belongs to an endpoint that
    // stalls, so no success line is expected.
    config_answers = false;
    test_env::ScopedEnv stalled("BUG_REPORT_CONFIG_URL", reports.url(ReportServer::stalled_config_path));
    // The bracket is never closed, so this is not valid YAML and the run fails at the feed, while
    // the report server's address is still unknown.
    server.put("/latest-mac.yml", "not: [a feed");
    install_test::RecordingSink sink;

    installer::install(sink, {}, info());

    const auto finished = sink.payloads(installer::install_finished);
    ASSERT_EQ(finished.size(), 1u);
    const auto result = nlohmann::json::parse(finished[0]);
    EXPECT_EQ(result["error"], true);
    // The wording is left open, but it must not be empty, and the log has to carry exactly the
    // text that the page was sent.
    const std::string message = result["message"];
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] failed to install app: "),
              std::vector<std::string>{"[online_installer][ERROR] failed to install app: " + message});
    EXPECT_TRUE(log.starting_with("[online_installer][INFO] report error to ").empty());
    EXPECT_EQ(uploads(reports), 0);
    EXPECT_FALSE(fs::exists(programs.record("xdg-open")));
}

TEST_F(InstallCommand, FailureAfterTheReportServerIsKnownReportsBeforeTellingThePage)
{
    install_test::write_file(
        home / "Library" / "Logs" / "com.vellora.tonemill.installer" / "Vellora Tonemill Converter Installer.log",
        "[2024-05-01][08:15:42][online_installer][INFO] installer started\n");
    Entry missing = product.effects_entry();
    // The feed still lists this entry while the server doesn't serve it, so the failure comes
    // after the feed has been read, in the download.
    missing.served = false;
    product.publish(server, product.installer_entry(), {missing});
    // The feed is answered only once the configuration task has stored the server's address.
    server.set_fault([this](const httplib::Request& request, httplib::Response&, std::size_t) {
        // Only the feed request is held, for at most about ten seconds. By the time the run can
        // fail, the configuration is stored and there is an address to report to.
        for (int i = 0; request.path == "/latest-mac.yml" && i < 1000 && configured() == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // False leaves the request to the server's normal answer; the handler is used for its
        // delay alone.
        return false;
    });
    OrderSink sink(reports);

    installer::install(sink, {}, info());

    EXPECT_EQ(sink.events.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":true,"message":"Download failed"})"});
    EXPECT_EQ(
        log.starting_with("[online_installer][INFO] report error to "),
        std::vector<std::string>{"[online_installer][INFO] report error to " + reports.url(ReportServer::upload_path)});
    // One upload at the moment of the event proves the order: 0 would mean the page was told
    // first, and 2 that the report was sent twice.
    EXPECT_EQ(sink.uploads_at_finish, 1);
}

TEST_F(InstallCommand, SecondCallWhileARunIsGoingReturnsAtOnceWithoutEvents)
{
    product.publish(server, product.installer_entry(), {});
    auto release = std::make_shared<std::promise<void>>();
    // A shared future lets any number of requests wait on the same gate. Once the promise is set,
    // later waits return at once, so the handler can stay in place for the third run below.
    server.set_fault([gate = release->get_future().share()](const httplib::Request&, httplib::Response&, std::size_t) {
        gate.wait();
        return false;
    });
    install_test::RecordingSink first_sink;
    auto first = std::async(std::launch::async, [&] { installer::install(first_sink, {}, info()); });
    // A request at the server proves that the first run is under way and now stuck at the gate.
    // Without this wait the second call could come first and become the run itself.
    while (server.requests().empty()) {
        std::this_thread::sleep_for(5ms);
    }

    install_test::RecordingSink second_sink;
    // Made on the thread that opens the gate further down, so a call that waited for the first run
    // instead of returning would hang the test here.
    installer::install(second_sink, {}, info());

    EXPECT_TRUE(second_sink.events().empty());
    release->set_value();
    // Waits for the first run to end, so its sink can be read without a race, and rethrows
    // anything that install threw on that thread.
    first.get();
    EXPECT_EQ(first_sink.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":false,"message":null})"});
    // Still one line after two calls: the refused call returns before it logs anything as a run.
    EXPECT_EQ(log.starting_with("[online_installer][INFO] install ").size(), 1u);

    // The flag is down again: the next call is a run of its own.
    install_test::RecordingSink third_sink;
    installer::install(third_sink, {}, info());
    EXPECT_EQ(third_sink.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":false,"message":null})"});
}

// The page's Retry at its quickest: the next run is asked for the moment the end of this one is
// sent, before the finished run's thread goes on.
TEST_F(InstallCommand, RetryAskedForAsSoonAsTheEndIsSentIsARunOfItsOwn)
{
    server.put("/latest-mac.yml", "not: [a feed");
    install_test::RecordingSink retry_sink;
    // Calls install again from inside emit, on the thread that is sending install_finished. The
    // running state must already be cleared when that event goes out; otherwise the inner call
    // would return without events, as a second call during a run does.
    class RetryingSink final : public installer::EventSink {
    public:
        explicit RetryingSink(std::function<void()> retry) : retry_(std::move(retry)) {}
        void emit(std::string_view event, const nlohmann::ordered_json& payload) override
        {
            events.emit(event, payload);
            if (event == installer::install_finished && retry_) {
                // Empties retry_ before the call, so the retry is made once even if emit is
                // entered again while it runs.
                std::exchange(retry_, nullptr)();
            }
        }
        install_test::RecordingSink events;

    private:
        std::function<void()> retry_;
    } sink([&] { installer::install(retry_sink, {}, info()); });

    installer::install(sink, {}, info());

    EXPECT_EQ(sink.events.payloads(installer::install_finished).size(), 1u);
    EXPECT_EQ(retry_sink.payloads(installer::install_finished).size(), 1u) << "the Retry was dropped";
    // Two "install " lines show that the inner call counted as a run and was not folded into the
    // outer one.
    EXPECT_EQ(log.starting_with("[online_installer][INFO] install ").size(), 2u);
}

} // namespace

namespace {

// Everything below `folder`, as paths relative to it.
std::vector<std::string> tree_of(const fs::path& folder)
{
    // Directory iteration has no fixed order, so the paths are sorted to let callers compare them
    // with a written list. Folders are listed as well as files, so even an empty folder left
    // behind shows up.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        paths.push_back(fs::relative(entry.path(), folder).string());
    }
    std::ranges::sort(paths);
    return paths;
}

} // namespace

// name and appId become folder names; one that is not a single plain name would reach elsewhere.
TEST_F(InstallCommand, ANameOrAppIdThatIsNoPlainFileNameFailsBeforeAnyFileIsTouched)
{
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    // Gives the home folder one known file. A folder that a run creates, or the loss of this file,
    // then changes the listing compared below.
    install_test::write_file(home / "kept.txt", "kept");
    struct Case {
        std::string name;
        std::string app_id;
        std::string message;
    };
    const std::string name(SampleProduct::name);
    const std::string app_id(SampleProduct::app_id);
    // The first five rows break the name and the last three the appId, with the other field left
    // good. The explicit length 3 keeps the zero byte inside "a\0b", which the message shows as
    // \x00.
    for (const auto& c : std::vector<Case>{
             {"", app_id, R"(name "" is not a plain file name)"},
             {"..", app_id, R"(name ".." is not a plain file name)"},
             {"../escaped", app_id, R"(name "../escaped" is not a plain file name)"},
             {"/tmp/abs", app_id, R"(name "/tmp/abs" is not a plain file name)"},
             {std::string("a\0b", 3), app_id, R"(name "a\x00b" is not a plain file name)"},
             {name, ".", R"(appId "." is not a plain file name)"},
             {name, "../../Applications", R"(appId "../../Applications" is not a plain file name)"},
             {name, "com/vellora", R"(appId "com/vellora" is not a plain file name)"},
         }) {
        SCOPED_TRACE(c.message);
        // Starts from a valid AppInfo whose feed is being served, so nothing but the replaced name
        // or appId can stop the run.
        installer::AppInfo bad = info();
        bad.name = c.name;
        bad.app_id = c.app_id;
        install_test::RecordingSink sink;

        installer::install(sink, {}, bad);

        // Built as JSON because the messages contain quotes that need escaping. nlohmann::json
        // sorts its keys, so "error" comes before "message", the same order as in the payload.
        const nlohmann::json finished = {{"error", true}, {"message", c.message}};
        EXPECT_EQ(sink.payloads(installer::install_finished), std::vector<std::string>{finished.dump()});
        EXPECT_EQ(tree_of(home), std::vector<std::string>{"kept.txt"});
        EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_EQ(uploads(reports), 0);
}

// A policy the installer could not read still opens the window: each install call then fails at
// once with the policy's message, which the page shows, and touches nothing.
TEST_F(InstallCommand, APolicyThatCannotBeReadFailsEveryCallWithItsMessage)
{
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    install_test::write_file(home / "kept.txt", "kept");
    installer::RunSetup setup;
    setup.policy_error =
        support::Error("the policy file /etc/xdg/x/policy.json is not a JSON object", support::FailureKind::policy);
    // A second call with the same setup shows that the error is not used up by the first, and that
    // a refused call leaves no running state behind to silence the next.
    for (int call = 0; call < 2; ++call) {
        install_test::RecordingSink sink;

        installer::install(sink, setup, info());

        const nlohmann::json finished = {{"error", true},
                                         {"message", "the policy file /etc/xdg/x/policy.json is not a JSON object"}};
        EXPECT_EQ(sink.payloads(installer::install_finished), std::vector<std::string>{finished.dump()});
    }
    EXPECT_EQ(tree_of(home), std::vector<std::string>{"kept.txt"});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] failed to install app: the policy file").size(), 2u);
}

TEST_F(InstallCommand, AnotherInstallationHoldingTheLockRefusesTheRunBeforeAnyFileIsTouched)
{
    product.publish(server, product.installer_entry(), {product.effects_entry()});
    const fs::path data_dir = home / ".local" / "share" / std::string(SampleProduct::name);
    fs::create_directories(data_dir);
    // Takes the lock on the data folder that a run for this product uses, so the test stands in
    // for the other installation.
    auto other = util::InstallationLock::acquire(data_dir);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    install_test::RecordingSink refused;

    installer::install(refused, {}, info());

    EXPECT_EQ(refused.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":true,"message":"Another installation is already running"})"});
    // The refusal is the sole event, so the page sees no progress from a run that never started.
    EXPECT_EQ(refused.events().size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    // The folders were made by this test and installer.lock came with the lock it holds; the
    // refused run added nothing.
    EXPECT_EQ(tree_of(home),
              (std::vector<std::string>{".local", ".local/share", ".local/share/" + std::string(SampleProduct::name),
                                        ".local/share/" + std::string(SampleProduct::name) + "/installer.lock"}));
    EXPECT_EQ(log.starting_with("[online_installer][ERROR] failed to install app: "),
              std::vector<std::string>{
                  "[online_installer][ERROR] failed to install app: Another installation is already running"});

    // Once the other installation has ended, a run goes ahead.
    {
        // Moves the lock into an object that ends with this block, which gives it up there.
        // `other` itself lives until the end of the test and would otherwise keep the lock through
        // the next run.
        auto released = std::move(*other);
    }
    install_test::RecordingSink next;
    installer::install(next, {}, info());
    EXPECT_EQ(next.payloads(installer::install_finished),
              std::vector<std::string>{R"({"error":false,"message":null})"});
    EXPECT_TRUE(fs::is_directory(bundle));
}
