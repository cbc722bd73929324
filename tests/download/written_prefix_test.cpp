#include "download/written_prefix.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace {

using download::RangeState;
using download::WrittenPrefix;

constexpr std::uint64_t everything = std::numeric_limits<std::uint64_t>::max();

// Three ranges of 100 bytes; every range's first byte is where the one before ends.
std::vector<RangeState> three_ranges(std::uint64_t first, std::uint64_t second, std::uint64_t third)
{
    return {{0, 99, first}, {100, 199, second}, {200, 299, third}};
}

TEST(WrittenPrefix, RunsThroughCompleteRangesAndStopsAtTheFirstGap)
{
    struct Case {
        std::vector<RangeState> ranges;
        std::uint64_t length;
    };
    for (const auto& [ranges, length] : std::vector<Case>{
             {three_ranges(0, 100, 200), 0},
             {three_ranges(60, 150, 300), 60},
             {three_ranges(100, 100, 300), 100},
             {three_ranges(100, 150, 300), 150},
             {three_ranges(100, 200, 250), 250},
             {three_ranges(100, 200, 300), 300},
             // A size the server did not give: one range to the end of all offsets.
             {{{0, everything, 1234}}, 1234},
         }) {
        WrittenPrefix prefix;
        prefix.begin("f.bin", ranges);
        prefix.end(true);
        EXPECT_EQ(prefix.wait_for(everything).length, length) << ranges[0].next << " " << ranges[1].next;
    }
}

TEST(WrittenPrefix, AReaderWaitsUntilItsBytesAreWrittenOrTheDownloadEnds)
{
    WrittenPrefix prefix;
    std::vector<WrittenPrefix::View> seen;
    std::thread reader([&] {
        seen.push_back(prefix.wait_for(150));
        seen.push_back(prefix.wait_for(400));
    });
    // What an earlier run left counts from the start.
    prefix.begin("f.bin", three_ranges(100, 100, 200));
    prefix.advance(2, 250); // beyond a gap: not yet the reader's
    prefix.advance(1, 120);
    prefix.advance(1, 170);
    prefix.end(true);
    reader.join();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0].length, 150u);
    EXPECT_EQ(seen[0].file, "f.bin");
    EXPECT_EQ(seen[1].length, 170u);
    EXPECT_TRUE(seen[1].ended);
    EXPECT_TRUE(seen[1].usable);
    EXPECT_TRUE(seen[1].steady);
}

TEST(WrittenPrefix, TellsItsReaderWhenTheFileIsOfNoUseOrMayHaveChanged)
{
    WrittenPrefix failed;
    failed.end(false);
    EXPECT_FALSE(failed.wait_for(1).usable);

    WrittenPrefix overwritten;
    overwritten.begin("f.bin", three_ranges(0, 100, 200));
    overwritten.advance(0, 100);
    overwritten.stray();
    overwritten.end(true);
    const auto view = overwritten.wait_for(everything);
    EXPECT_TRUE(view.usable);
    EXPECT_FALSE(view.steady);

    // The first end is the one that counts.
    overwritten.end(false);
    EXPECT_TRUE(overwritten.wait_for(everything).usable);
}

} // namespace
