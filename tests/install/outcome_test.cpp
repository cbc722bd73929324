#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/recording_server.hpp"
#include "common/temp_dir.hpp"
#include "install/outcome.hpp"
#include "install/policy.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_files::TempDir;

const installer::OutcomeRun window_run{.installer_version = "2.4.0",
                                       .app_id = "com.vellora.tonemill.converter",
                                       .mode = "window",
                                       .previous_version = "1.1.0"};

installer::RunFacts facts_of_a_download()
{
    installer::RunFacts facts;
    facts.phases = {{"Parsing", 0ms}, {"Downloading", 200ms}, {"Installing", 1200ms}};
    facts.elapsed = 1500ms;
    facts.feed_version = "1.2.0";
    facts.plan = "archive";
    facts.plan_reason = "not_installed";
    facts.bytes = {{"archive", 2'000'000}, {"components", 3000}};
    facts.downloaded = 2'003'000;
    return facts;
}

// What happened is what the report says, whichever way the run ended.
TEST(OutcomeReport, SaysHowTheRunEndedWithItsPhasesPlanAndBytes)
{
    struct Case {
        std::optional<installer::OutcomeEnd> end;
        std::string result;
        nlohmann::json kind;
        nlohmann::json exit_status;
    };
    const std::vector<Case> cases = {
        {installer::OutcomeEnd{.success = true}, "success", nullptr, nullptr},
        {installer::OutcomeEnd{.success = false, .kind = support::FailureKind::download, .exit_status = 5}, "failure",
         "download", 5},
        {installer::OutcomeEnd{.success = false}, "failure", "unclassified", nullptr},
        {std::nullopt, "interrupted", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto json = installer::outcome_json(window_run, facts_of_a_download(), c.end);
        SCOPED_TRACE(json.dump());
        EXPECT_EQ(json["result"], c.result);
        EXPECT_EQ(json["failureKind"], c.kind);
        EXPECT_EQ(json["exitStatus"], c.exit_status);
        EXPECT_EQ(json["installer"], "2.4.0");
        EXPECT_EQ(json["version"], "1.2.0");
        EXPECT_EQ(json["previousVersion"], "1.1.0");
        EXPECT_EQ(json["mode"], "window");
        EXPECT_EQ(json["phase"], "Installing");
        EXPECT_EQ(json["phases"].dump(), R"({"Parsing":200,"Downloading":1000,"Installing":300})");
        EXPECT_EQ(json["durationMs"], 1500);
        EXPECT_EQ(json["bytes"].dump(), R"({"archive":2000000,"objects":null,"patches":null,"components":3000})");
        EXPECT_EQ(json["plan"], "archive");
        EXPECT_EQ(json["planReason"], "not_installed");
        EXPECT_TRUE(json["rollout"].is_null());
    }
}

// Texts from feeds and builds may hold anything; none of it leaves as more than a short version,
// and the whole stays within the limit.
TEST(OutcomeReport, CarriesNoAddressPathOrQueryAndStaysWithinTheLimit)
{
    const std::string hostile = "https://user:secret@host.corp.example/home/alice/x?token=1#" + std::string(5000, 'v');
    auto facts = facts_of_a_download();
    facts.feed_version = hostile;
    facts.plan_reason = hostile;
    facts.phases.push_back({hostile, 1400ms});
    installer::OutcomeRun run = window_run;
    run.installer_version = hostile;
    run.app_id = hostile;
    run.previous_version = "/Users/alice/Applications/Tonemill.app";
    const auto json = installer::outcome_json(
        run, facts, installer::OutcomeEnd{.success = false, .kind = support::FailureKind::digest});
    EXPECT_EQ(json["version"], "unreadable");
    EXPECT_EQ(json["previousVersion"], "unreadable");
    const std::string text = json.dump();
    EXPECT_LE(text.size(), installer::outcome_size_limit);
    for (const char* leak : {"alice", "host.corp", "secret", "token", "/", "@", ":\"https", "?token"}) {
        EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
    }
}

class OutcomeSending : public ::testing::Test {
protected:
    TempDir data;
    test_server::RecordingServer server;

    OutcomeSending() { server.answer("/outcome", 200, "ok"); }

    fs::path kept() const { return data / installer::outcome_pending_file; }

    std::vector<nlohmann::json> received() const
    {
        std::vector<nlohmann::json> reports;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.path, "/outcome");
            EXPECT_EQ(request.parts.size(), 1u);
            if (request.parts.size() == 1) {
                EXPECT_EQ(request.parts[0].name, "outcome");
                reports.push_back(nlohmann::json::parse(request.parts[0].content));
            }
        }
        return reports;
    }
};

TEST_F(OutcomeSending, ARunSendsOneReportAndKeepsNothingOnceItWasTaken)
{
    auto outcome = installer::OutcomeReport::begin(server.url("/outcome"), data.path(), {}, window_run);
    ASSERT_TRUE(outcome);
    outcome->record()->phase("Parsing");
    outcome->record()->feed_version("1.2.0");
    outcome->end({.success = true});
    outcome->wait(10s);
    const auto reports = received();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["result"], "success");
    EXPECT_EQ(reports[0]["version"], "1.2.0");
    EXPECT_FALSE(fs::exists(kept()));
}

// A run killed in the middle leaves its report as far as it got; the next run sends it, once,
// beside its own.
TEST_F(OutcomeSending, AKilledRunIsReportedByTheNextOne)
{
    {
        auto killed = installer::OutcomeReport::begin(server.url("/outcome"), data.path(), {}, window_run);
        killed->record()->phase("Parsing");
        killed->record()->phase("Downloading");
        // Killed here: no end, nothing sent.
    }
    EXPECT_TRUE(received().empty());
    ASSERT_TRUE(fs::exists(kept()));

    auto next = installer::OutcomeReport::begin(server.url("/outcome"), data.path(), {}, window_run);
    next->end({.success = true});
    next->wait(10s);
    auto reports = received();
    ASSERT_EQ(reports.size(), 2u);
    // The two go on threads of their own; the order they arrive in is not the point.
    if (reports[0]["result"] == "success") {
        std::swap(reports[0], reports[1]);
    }
    EXPECT_EQ(reports[0]["result"], "interrupted");
    EXPECT_EQ(reports[0]["phase"], "Downloading");
    EXPECT_EQ(reports[1]["result"], "success");
    EXPECT_FALSE(fs::exists(kept()));

    // Nothing goes twice.
    auto third = installer::OutcomeReport::begin(server.url("/outcome"), data.path(), {}, window_run);
    third->end({.success = true});
    third->wait(10s);
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(OutcomeSending, AReportTheEndpointDidNotTakeIsLeftForTheNextRun)
{
    auto outcome = installer::OutcomeReport::begin("http://127.0.0.1:1/outcome", data.path(), {}, window_run);
    outcome->end({.success = false, .kind = support::FailureKind::feed});
    outcome->wait(15s);
    ASSERT_TRUE(fs::exists(kept()));
    EXPECT_EQ(nlohmann::json::parse(test_files::read_file(kept()))["failureKind"], "feed");
}

// A kept file that is not a report (cut short, or written by something else) is dropped, never sent.
TEST_F(OutcomeSending, AKeptFileThatIsNoReportIsDropped)
{
    for (const std::string& content :
         {std::string("{\"result\":\"succ"), std::string("[1,2]"), "{\"x\":\"" + std::string(4000, 'x') + "\"}"}) {
        test_files::write_file(kept(), content);
        auto outcome = installer::OutcomeReport::begin(server.url("/outcome"), data.path(), {}, window_run);
        outcome->end({.success = true});
        outcome->wait(10s);
    }
    const auto reports = received();
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports) {
        EXPECT_EQ(report["result"], "success");
    }
}

TEST(OutcomeReport, NoEndpointNoReport)
{
    TempDir data;
    EXPECT_FALSE(installer::OutcomeReport::begin("", data.path(), {}, window_run));
    EXPECT_FALSE(fs::exists(data / installer::outcome_pending_file));
}

TEST(OutcomeReport, ThePolicyTurnsReportsOffWithTrueOrFalseOnly)
{
    const auto off = installer::parse_policy("P", {{"outcomeReports", "false"}});
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->outcome_reports, false);
    const auto wrong = installer::parse_policy("P", {{"outcomeReports", "0"}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("outcomeReports"), std::string::npos) << wrong.error().message();
}

} // namespace
