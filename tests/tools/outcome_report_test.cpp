/*
 * Checks how reports of installer runs, one JSON object to a line, become counts for each release
 * and a signal to halt a bad one. summarize_outcomes reads the lines into a summary, and both
 * halt_signal and format_outcomes work from that summary with a threshold given as a fraction. Two
 * tests share one collected text, so a changed line there changes the expected numbers in both.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/outcome_report.hpp"

namespace {

using publish::Funnel;

// A collector's file as it comes: reports of two releases, a killed run, a run that never read the
// feed, a differential update, and lines that are no report.
const std::string collected =
    R"({"version":"1.2.0","result":"success","phases":{"Parsing":5,"Downloading":90,"Installing":20},"plan":"archive","bytes":{"archive":2000}}
{"version":"1.2.0","result":"failure","failureKind":"download","phases":{"Parsing":5,"Downloading":90}}
{"version":"1.3.0","result":"success","phases":{"Parsing":5,"Downloading":9,"Installing":20},"plan":"differential","archiveSize":5000,"bytes":{"archive":null,"objects":1200,"patches":null},"appRunning":true}
{"version":"1.3.0","result":"failure","failureKind":"rollback","phases":{"Parsing":5}}
{"version":"1.3.0","result":"interrupted","phases":{"Parsing":5,"Downloading":50}}
{"version":null,"result":"failure","failureKind":"feed","phases":{"Parsing":30}}
not json at all
{"result":

[1,2,3]
)";

TEST(OutcomeReportTool, TheFunnelCountsEachRunAsFarAsItGot)
{
    std::istringstream lines(collected);
    const auto summary = publish::summarize_outcomes(lines);
    // The failed download has a Downloading phase but is not counted as downloaded: entering a
    // phase is not finishing it.
    EXPECT_EQ(summary.releases.at("1.2.0"),
              (Funnel{.started = 2, .feed_read = 2, .downloaded = 1, .installed = 1, .app_started = 0, .failed = 1}));
    // The interrupted run and the rollback both count as failed. Only the run with appRunning set
    // counts as a started app.
    EXPECT_EQ(summary.releases.at("1.3.0"),
              (Funnel{.started = 3, .feed_read = 3, .downloaded = 1, .installed = 1, .app_started = 1, .failed = 2}));
    EXPECT_EQ(summary.releases.at("unknown"), (Funnel{.started = 1, .failed = 1}));
    EXPECT_EQ(summary.failure_kinds, (std::map<std::string, std::uint64_t>{
                                         {"download", 1}, {"feed", 1}, {"interrupted", 1}, {"rollback", 1}}));
    // Only the differential update saves anything: an archive of 5000 bytes less 1200 bytes of
    // objects is 3800.
    EXPECT_EQ(summary.bytes_saved, 3800u);
    // The blank line is skipped without being counted; valid JSON that is no object, [1,2,3], does
    // count.
    EXPECT_EQ(summary.unreadable, 3u);
}

// 1.3.0 fails 2 runs in 3 against 1 in 2 for 1.2.0: about 17 points worse.
TEST(OutcomeReportTool, HaltsOnlyWhenTheNewestReleaseIsWorseByMoreThanTheThreshold)
{
    std::istringstream lines(collected);
    const auto summary = publish::summarize_outcomes(lines);
    // The gap is 66.7 - 50.0 = 16.7 points, so 0.16 and 0.17 enclose it closely. The release
    // "unknown" fails every run but is not taken for the newest.
    const struct {
        double threshold;
        bool halts;
    } cases[] = {{0.05, true}, {0.16, true}, {0.17, false}, {0.5, false}};
    for (const auto& c : cases) {
        const auto halt = publish::halt_signal(summary, c.threshold);
        EXPECT_EQ(halt.has_value(), c.halts) << c.threshold;
        if (halt) {
            EXPECT_EQ(halt->release, "1.3.0");
            EXPECT_EQ(halt->previous, "1.2.0");
        }
    }
    const std::string text = publish::format_outcomes(summary, 0.05);
    EXPECT_EQ(text,
              "release 1.2.0: started 2, feed read 2, downloaded 1, installed 1, app started 0\n"
              "release 1.3.0: started 3, feed read 3, downloaded 1, installed 1, app started 1\n"
              "release unknown: started 1, feed read 0, downloaded 0, installed 0, app started 0\n"
              "failures: download 1, feed 1, interrupted 1, rollback 1\n"
              "bytes saved by differential updates: 3800\n"
              "lines that are no report: 3\n"
              "halt: 1.3.0 fails 66.7% of runs, 1.2.0 50.0%: more than 5.0 points worse\n");
}

// Releases are ordered as versions, not as text: 1.10.0 is newer than 1.9.0.
TEST(OutcomeReportTool, TheNewestReleaseIsTheHighestVersion)
{
    // By version the newest fails 1 run in 1 against 0 in 1. Ordered as text, 1.9.0 would be the
    // newest, and with no failures it would give no halt.
    std::istringstream lines(R"({"version":"1.10.0","result":"failure","failureKind":"digest"}
{"version":"1.9.0","result":"success"}
)");
    const auto halt = publish::halt_signal(publish::summarize_outcomes(lines), 0.05);
    ASSERT_TRUE(halt);
    EXPECT_EQ(halt->release, "1.10.0");
}

} // namespace
