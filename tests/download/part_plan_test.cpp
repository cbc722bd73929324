/*
 * Pins how a download's size turns into a part count, a part size and byte ranges. Each
 * parameterised case checks plan_parts against the expected plan, then feeds that result to
 * part_ranges, so a wrong plan also shows up in the ranges. The sizes sit on both sides of each
 * point where the count changes, and a separate test repeats the rule with small limits.
 */
#include "download/part_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using download::PartPlan;
using download::PartRange;

struct PlanCase {
    std::uint64_t total;
    PartPlan plan;
    // Both ends are inclusive, so a one-byte file gives {0, 0}.
    std::vector<PartRange> ranges;
};

class PartPlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PartPlanTest, SplitsAtTheThresholds)
{
    const auto& [total, plan, ranges] = GetParam();
    EXPECT_EQ(download::plan_parts(total), plan);
    EXPECT_EQ(download::part_ranges(total, download::plan_parts(total)), ranges);
}

constexpr std::uint64_t max = UINT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Boundaries, PartPlanTest,
    testing::Values(
        // Unknown size: one part whose end wraps to 2^64 - 1.
        PlanCase{0, {1, 0}, {{0, max}}}, PlanCase{1, {1, 1}, {{0, 0}}},
        PlanCase{52'428'800, {1, 52'428'800}, {{0, 52'428'799}}},
        PlanCase{52'428'801, {2, 26'214'401}, {{0, 26'214'400}, {26'214'401, 52'428'800}}},
        PlanCase{62'914'560, {2, 31'457'280}, {{0, 31'457'279}, {31'457'280, 62'914'559}}},
        PlanCase{62'914'561, {3, 20'971'521}, {{0, 20'971'520}, {20'971'521, 41'943'041}, {41'943'042, 62'914'560}}},
        PlanCase{94'371'840, {3, 31'457'280}, {{0, 31'457'279}, {31'457'280, 62'914'559}, {62'914'560, 94'371'839}}},
        PlanCase{94'371'841,
                 {4, 23'592'961},
                 {{0, 23'592'960}, {23'592'961, 47'185'921}, {47'185'922, 70'778'882}, {70'778'883, 94'371'840}}},
        PlanCase{104'857'600,
                 {4, 26'214'400},
                 {{0, 26'214'399}, {26'214'400, 52'428'799}, {52'428'800, 78'643'199}, {78'643'200, 104'857'599}}},
        PlanCase{
            1'073'741'824,
            {4, 268'435'456},
            {{0, 268'435'455}, {268'435'456, 536'870'911}, {536'870'912, 805'306'367}, {805'306'368, 1'073'741'823}}}));

TEST(PartPlan, ShrunkenLimitsSplitTheSameWay)
{
    const download::PlanLimits limits{.single_part_max = 100, .part_divisor = 60, .max_parts = 4};
    // At the single-part limit the divisor is not applied, though 100 / 60 would round up to 2.
    EXPECT_EQ(download::plan_parts(100, limits), (PartPlan{1, 100}));
    // 101 / 60 rounds up to 2 parts, and 101 / 2 rounds up to 51 bytes.
    EXPECT_EQ(download::plan_parts(101, limits), (PartPlan{2, 51}));
    // 1000 / 60 rounds up to 17, which max_parts cuts to 4.
    EXPECT_EQ(download::plan_parts(1000, limits), (PartPlan{4, 250}));
}

} // namespace
