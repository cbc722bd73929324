/*
 * Drives the commands that the installer's page can call, through the same dispatch function the
 * shell uses, and checks the answer, the log and what was asked of the host. A call goes in as an
 * Invocation with JSON arguments, and its reply fulfils a promise, so a test can wait for an
 * answer given on another thread. FakeHost keeps one ordered list of requests, which the tests
 * compare as text. The fixture replaces the install with a recorder, so nothing is downloaded or
 * installed; tests that need another run or delay build their own Commands on the same host.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "install/proxy_sign_in.hpp"
#include "main/app_commands.hpp"
#include "main/commands.hpp"
#include "support/task.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the shell: records what the commands ask of it, in order, from any thread.
class FakeHost final : public installer::CommandHost {
public:
    // Read without the mutex, so change it only while no call is under way.
    bool load_fails = false;

    support::Result<void> load_url(std::string_view window, std::string_view url) override
    {
        // Recorded before the failure is decided, so an attempted load shows up in the calls even
        // when it fails.
        record("load " + std::string(window) + " " + std::string(url));
        if (load_fails) {
            return support::fail("there is no window {}", window);
        }
        return {};
    }
    void close_window(std::string_view window) override { record("close " + std::string(window)); }
    void wait_for_loads(std::string_view window) override { record("wait for loads " + std::string(window)); }
    // Only noted down, so the test process goes on and can check what came before the exit.
    void exit(int code) override { record("exit " + std::to_string(code)); }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        // The ordered JSON type keeps its keys in the order they were inserted, which lets a test
        // compare the whole dumped text.
        record("emit " + std::string(event) + " " + payload.dump());
    }

    // Returns a copy made under the lock, so the caller can go through it while other threads
    // still add entries.
    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Also succeeds when the call was recorded before the wait began, because the predicate looks
    // through the whole list first. Gives false after ten seconds, so a call that never comes
    // fails the test and does not hang it.
    bool wait_for(const std::string& call)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return std::ranges::count(calls_, call) > 0; });
    }

private:
    void record(std::string call)
    {
        // The entry is added before the notification and under the same mutex the waiter holds
        // while it checks, so no wake-up can be lost between the two.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// Dispatches one call as the shell would and hands back the answer once there is one.
std::future<shell::Answer> call(const installer::Commands& commands, std::string command,
                                nlohmann::json args = nlohmann::json::object())
{
    // Shared with the reply, which may run on another thread long after this function has
    // returned. The promise takes one value only: a second answer to the same call would throw
    // from set_value.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto answer = promise->get_future();
    installer::dispatch(
        commands, shell::Invocation{std::move(command), std::move(args), "main",
                                    shell::Reply([promise](shell::Answer a) { promise->set_value(std::move(a)); })});
    return answer;
}

shell::Answer answer_of(std::future<shell::Answer> answer)
{
    // A future that comes from a promise does not block when it is destroyed, so giving up here
    // really does return. The made-up failed answer lets the caller's own checks run on without
    // touching a value that never came.
    if (answer.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the call was not answered";
        return {false, {}, "no answer"};
    }
    return answer.get();
}

void expect_rejected(const shell::Answer& answer, const std::string& message)
{
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, message);
}

void expect_empty_answer(const shell::Answer& answer)
{
    // Success without a value, which differs from success with an empty text: value must hold
    // nothing at all.
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_FALSE(answer.value.has_value());
}

using test_files::read_file;
using test_files::TempDir;

// The host and the install list are declared before the commands that refer to them. Members are
// built in this order and destroyed in reverse, so both outlive commands.
class Commands : public ::testing::Test {
protected:
    FakeHost host;
    std::vector<installer::AppInfo> installs;
    installer::Commands commands{
        host, [this](installer::EventSink&, installer::AppInfo info) { installs.push_back(std::move(info)); }};
    test_log::LogCapture log;
    test_env::ScopedEnv environment;
};

} // namespace

TEST_F(Commands, NamesMatchExactlyOrAreRejectedAsNotFound)
{
    // Near misses on purpose: other letter case, a trailing space, a shortened name, an empty one,
    // and tracker where the command says tracer. The name comes back in the error exactly as it
    // was sent.
    for (const char* name : {"Install", "INIT", "quit", "log ", "", "post_state_to_tracker"}) {
        expect_rejected(answer_of(call(commands, name)), std::string("command ") + name + " not found");
    }
    EXPECT_TRUE(host.calls().empty());
    EXPECT_TRUE(installs.empty());
}

TEST_F(Commands, MissingOrNonTextArgumentsAreRejectedBeforeTheBodyRuns)
{
    TempDir data;
    environment.set("XDG_DATA_HOME", data.path().string());
    // With the folder in place, a write_extra_app_info call that slipped past the argument check
    // could write its file, and the check at the end of the test would find it.
    fs::create_directories(data.path() / "Product");
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* message;
    };
    const nlohmann::json six = {{"name", "n"},     {"appId", "a"},   {"feedUrl", "f"},
                                {"business", "b"}, {"product", "p"}, {"brand", "x"}};
    // Works on a copy of the full set, so each row lacks just the one key it names.
    auto without = [&](const char* key) {
        auto args = six;
        args.erase(key);
        return args;
    };
    // A key with a null value counts as present but of the wrong type, while an array of arguments
    // has no keys at all and so reports a missing one. When several are absent, as for install
    // with an empty object, the first is named.
    const Case cases[] = {
        {"log", nlohmann::json::object(), "invalid argument `message` for command `log`: the key is missing"},
        {"log", {{"message", 42}}, "invalid argument `message` for command `log`: expected text, got number"},
        {"log", nlohmann::json::array({"hi"}), "invalid argument `message` for command `log`: the key is missing"},
        {"post_state_to_tracer",
         {{"url", nullptr}},
         "invalid argument `url` for command `post_state_to_tracer`: expected text, got null"},
        {"write_extra_app_info",
         {{"name", "Product"}},
         "invalid argument `info` for command `write_extra_app_info`: the key is missing"},
        {"write_extra_app_info",
         {{"info", "{}"}},
         "invalid argument `name` for command `write_extra_app_info`: the key is missing"},
        {"install", nlohmann::json::object(), "invalid argument `name` for command `install`: the key is missing"},
        {"install", without("brand"), "invalid argument `brand` for command `install`: the key is missing"},
        {"install", without("feedUrl"), "invalid argument `feedUrl` for command `install`: the key is missing"},
    };
    for (const auto& c : cases) {
        expect_rejected(answer_of(call(commands, c.command, c.args)), c.message);
    }
    EXPECT_TRUE(host.calls().empty());
    EXPECT_TRUE(installs.empty());
    EXPECT_FALSE(fs::exists(data.path() / "Product" / "app-extra-info.json"));
    // front() is evaluated only if the expectation fails, and then there is at least one line to
    // show.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(Commands, InitAnswersTheTrackingOverrideAsJsonText)
{
    struct Case {
        const char* variable; // nullptr: unset
        std::string trace_url;
    };
    // Unset and empty variables give the same empty text. The bytes ff and fe never occur in valid
    // UTF-8, so that value cannot go into JSON and comes out empty too. The quotes and backslashes
    // check that the answer is escaped properly.
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"https://t.example/p?a=1", "https://t.example/p?a=1"},
        {R"(https://t.example/"quoted"\back\slash)", R"(https://t.example/"quoted"\back\slash)"},
        {"https://t.example/\xff\xfe", ""},
    };
    for (const auto& c : cases) {
        environment.set("TRACE_URL", c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
        const auto answer = answer_of(call(commands, "init"));
        ASSERT_TRUE(answer.ok);
        ASSERT_TRUE(answer.value.has_value());
        // Parsed before comparing, so the check is on the decoded value and not on how it was
        // escaped.
        EXPECT_EQ(nlohmann::json::parse(*answer.value), (nlohmann::json{{"env", {{"traceURL", c.trace_url}}}}));
        EXPECT_EQ(log.lines().back(), "[online_installer][INFO] start init installer app, " + c.trace_url);
    }
    environment.unset("TRACE_URL");
    // This one compares the raw text, which fixes the compact form without spaces.
    EXPECT_EQ(answer_of(call(commands, "init")).value, R"({"env":{"traceURL":""}})");
}

TEST_F(Commands, LogWritesTheMessageUnchangedAtInfo)
{
    for (const std::string message : {"frontend init", "", "two\nlines", "{\"json\": true}"}) {
        expect_empty_answer(answer_of(call(commands, "log", {{"message", message}})));
        // An empty message still gives a line, holding the prefix alone, and a message with a line
        // break stays a single entry.
        EXPECT_EQ(log.lines().back(), "[online_installer][INFO] " + message);
    }
}

TEST_F(Commands, InstallRunsOnATaskWithTheSixTextsAndAnswersWhenTheRunEnds)
{
    // Two promises steer the run: started reports that it has begun and hands over what it
    // received, and release holds it open until the test lets go. That gives a stretch of time in
    // which the install is surely still running.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::pair<installer::AppInfo, std::thread::id>> started;
    installer::Commands blocking{host, [&](installer::EventSink& app, installer::AppInfo info) {
                                     installer::update_install_state(app, installer::InstallState::Parsing);
                                     started.set_value({std::move(info), std::this_thread::get_id()});
                                     released.wait();
                                 }};
    // If the install ran on the calling thread, this line would never return, because the release
    // it waits for is set further down by that same thread.
    auto answer = call(blocking, "install",
                       {{"name", "Vellora Tonemill Converter"},
                        {"appId", "com.vellora.tonemill.converter"},
                        {"feedUrl", "https://f.example/latest-mac.yml"},
                        {"business", "music"},
                        {"product", "tonemill"},
                        {"brand", "vellora"}});
    auto [info, thread] = started.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(info.name, "Vellora Tonemill Converter");
    EXPECT_EQ(info.app_id, "com.vellora.tonemill.converter");
    EXPECT_EQ(info.feed_url, "https://f.example/latest-mac.yml");
    EXPECT_EQ(info.business, "music");
    EXPECT_EQ(info.product, "tonemill");
    EXPECT_EQ(info.brand, "vellora");
    // A wait that something does not happen: a slow machine cannot make it fail wrongly, since the
    // run stays blocked until release is set.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << "answered before the run ended";
    release.set_value();
    expect_empty_answer(answer_of(std::move(answer)));
    // The state change comes from the run itself, before it blocked. Fields that do not apply are
    // sent as null and not left out.
    EXPECT_EQ(host.calls(),
              std::vector<std::string>{
                  R"(emit install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null})"});
}

TEST_F(Commands, QuitAppClosesTheMainWindowThenExitsWithZero)
{
    // The run is left empty because no install is sent here.
    installer::Commands quick{host, {}, 50ms};
    (void)call(quick, "quit_app");
    // The exit is waited for in the host's list and not through the answer. Being the last
    // request, it also means that the close and the wait for loads are already recorded when the
    // whole list is compared.
    ASSERT_TRUE(host.wait_for("exit 0"));
    // The tracking window's last phases go out before the end.
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"close main", "wait for loads TRACER_WINDOW", "exit 0"}));
    EXPECT_EQ(log.lines().front(), "[online_installer][INFO] quit app");
}

TEST_F(Commands, PostStateToTracerHandsTheTrackingWindowItsUrl)
{
    // Holds a single quote, a double quote and a backslash, so any escaping on the way to load_url
    // would change the text and fail the comparison.
    const std::string url = R"(https://t.example/track?state=it's\"x"&nocache=1)";
    expect_empty_answer(answer_of(call(commands, "post_state_to_tracer", {{"url", url}})));
    EXPECT_EQ(host.calls(), std::vector<std::string>{"load TRACER_WINDOW " + url});
    EXPECT_EQ(log.lines().back(), "[online_installer][INFO] postStateToTracker " + url);

    // Without the window the page still gets its answer; the failure is logged.
    host.load_fails = true;
    // The answer is the same as for a successful load, so the page cannot tell the difference.
    expect_empty_answer(answer_of(call(commands, "post_state_to_tracer", {{"url", url}})));
    EXPECT_EQ(
        log.lines().back(),
        "[online_installer][ERROR] could not post the state to the tracking window: there is no window TRACER_WINDOW");
}

TEST_F(Commands, WriteExtraAppInfoKeepsExactlyTheLastTextInTheDataFolder)
{
    TempDir data;
    environment.set("XDG_DATA_HOME", data.path().string());
    const fs::path folder = data.path() / "Vellora Tonemill Converter";
    fs::create_directories(folder);
    const fs::path file = folder / "app-extra-info.json";
    // Each call is expected to be answered with success and no value, including those below that
    // write nothing.
    auto write = [&](const std::string& name, const std::string& info) {
        expect_empty_answer(answer_of(call(commands, "write_extra_app_info", {{"name", name}, {"info", info}})));
    };

    // The first text is 45 bytes long and the second 19, so a write that did not shorten the file
    // would leave 26 bytes of the old text at its end.
    write("Vellora Tonemill Converter", R"({"channel":"web","note":"first, longer text"})");
    write("Vellora Tonemill Converter", R"({"channel":"store"})");
    EXPECT_EQ(read_file(file), R"({"channel":"store"})");
    EXPECT_EQ(log.lines().back(), R"([online_installer][INFO] write_extra_app_info {"channel":"store"})");

    // Empty info touches nothing and says nothing.
    const auto lines_before = log.lines().size();
    // The line count is compared as well as the file, because the last log line alone would look
    // the same if this text had been logged again.
    write("Vellora Tonemill Converter", "");
    EXPECT_EQ(read_file(file), R"({"channel":"store"})");
    EXPECT_EQ(log.lines().size(), lines_before);

    // The folder is the install's to create; without it nothing is written, and the page is answered.
    write("Not Installed", "{}");
    EXPECT_FALSE(fs::exists(data.path() / "Not Installed"));
    // Exactly one entry in the folder shows that the writes left no temporary file beside the real
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The name becomes a folder name: one that is not a single plain name writes nothing anywhere.
TEST_F(Commands, WriteExtraAppInfoRefusesANameThatIsNoPlainFileName)
{
    TempDir data;
    // Placed one level below the temporary folder, so that .. and ../escaped still lead to places
    // inside it, where the scan at the end can see a stray file.
    const fs::path share = data.path() / "share";
    environment.set("XDG_DATA_HOME", share.string());
    // Every folder these names would reach exists, so a name that got through would write there.
    for (const auto& folder : {share / "a" / "b", data.path() / "escaped", data.path() / "absolute"}) {
        fs::create_directories(folder);
    }
    // An empty name or a single dot would mean the data folder itself, .. its parent, and a/b a
    // folder two levels down. An absolute path would replace the data folder altogether, since
    // joining paths with / drops the left side then.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../escaped", (data.path() / "absolute").string(), "a/b"}) {
        SCOPED_TRACE(name);
        // A refused name is still answered as success; only the log tells of it.
        expect_empty_answer(answer_of(call(commands, "write_extra_app_info", {{"name", name}, {"info", "{}"}})));
        EXPECT_EQ(log.lines().back(), "[online_installer][ERROR] could not write app-extra-info.json: name \"" + name +
                                          "\" is not a plain file name");
    }
    std::vector<std::string> files;
    // Starts at the temporary root and not at share, so files written outside the data folder are
    // found too. Folders are skipped because the test made them itself.
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
        if (!entry.is_directory()) {
            files.push_back(entry.path().string());
        }
    }
    EXPECT_EQ(files, std::vector<std::string>{});
}

TEST_F(Commands, ProxySignInAnswersTheWaitingRequestAndNothingElseSeesThePassword)
{
    // The window's prompt, as the application sets it; none before it is set.
    expect_rejected(answer_of(call(commands, "proxy_sign_in_cancel", {{"proxy", "http://p:1"}})),
                    "no proxy sign-in is possible in this window");
    // Events from the prompt go to the fake host, which lets the test see when a sign-in is being
    // asked for. Shared ownership keeps the prompt usable both here and in the commands.
    auto prompt = std::make_shared<installer::ProxySignInPrompt>(
        [this](std::string_view event, const nlohmann::ordered_json& payload) { host.emit(event, payload); });
    commands.sign_in = prompt;

    // The arguments are checked before the proxy is looked up: no request is waiting yet, but the
    // error is about the missing password.
    expect_rejected(answer_of(call(commands, "proxy_sign_in", {{"proxy", "http://p:1"}, {"user", "ann"}})),
                    "invalid argument `password` for command `proxy_sign_in`: the key is missing");
    // Now the arguments are complete, but nobody has asked for this proxy, so the credentials are
    // turned away and not kept for later.
    expect_rejected(
        answer_of(call(commands, "proxy_sign_in", {{"proxy", "http://p:1"}, {"user", "ann"}, {"password", "pa<ss"}})),
        "no sign-in is asked for at the proxy http://p:1");

    // ask blocks until the sign-in is answered, so it needs a task of its own while this thread
    // plays the page.
    auto waiting =
        support::spawn([&] { return prompt->ask(support::http::ProxyChallenge{"http://p:1", "Corp", std::nullopt}); });
    // Without this wait the sign-in could be sent before the request has been asked, and would be
    // rejected like the one above.
    ASSERT_TRUE(host.wait_for(R"(emit proxy_sign_in {"proxy":"http://p:1","realm":"Corp","refused":false})"));
    expect_empty_answer(
        answer_of(call(commands, "proxy_sign_in", {{"proxy", "http://p:1"}, {"user", "ann"}, {"password", "pa<ss"}})));
    // The waiting request gets the user and the password exactly as they were typed.
    EXPECT_EQ(waiting.join().value(), (support::http::ProxyCredentials{"ann", "pa<ss"}));
    // Goes through the log of the whole test, so it covers the rejected attempt as well as the
    // accepted one.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("pa<ss"), std::string::npos) << line;
    }
}
