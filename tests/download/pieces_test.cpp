#include "download/pieces.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/piece_hashes.hpp"
#include "download/part_plan.hpp"

namespace {

using download::PartRange;
using download::PieceCheck;
using download::PieceHasher;
using test_pieces::piece_list;

std::string make_body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 13 + i / 7) & 0xff);
    }
    return body;
}

constexpr download::PlanLimits small_parts{.single_part_max = 10, .part_divisor = 10, .max_parts = 4};

TEST(PiecePlan, RangesEndOnPieceBoundariesAndTheLastRangeAtTheFileEnd)
{
    const struct {
        std::uint64_t total;
        std::uint64_t piece;
        std::vector<PartRange> ranges;
    } cases[] = {
        // Within one part: the whole file, whatever the pieces.
        {8, 4, {{0, 7}}},
        // Three parts of 10 become three of 12, the last one short.
        {30, 4, {{0, 11}, {12, 23}, {24, 29}}},
        // Exactly a multiple of the piece: four parts of two pieces.
        {32, 4, {{0, 7}, {8, 15}, {16, 23}, {24, 31}}},
        // Rounding up to whole pieces leaves fewer ranges than the plan asked for.
        {33, 16, {{0, 15}, {16, 31}, {32, 32}}},
        // A piece larger than the file: one range.
        {40, 64, {{0, 39}}},
        // Without pieces the plan is as it always was.
        {30, 0, {{0, 9}, {10, 19}, {20, 29}}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(download::part_ranges(test.total, download::plan_parts(test.total, small_parts, test.piece)),
                  test.ranges)
            << test.total << " in pieces of " << test.piece;
    }
}

TEST(PieceList, CoversExactlyOneHashPerPiece)
{
    const auto list = piece_list(make_body(10), 4); // 4 + 4 + 2
    EXPECT_EQ(list.hashes.size(), 3u);
    EXPECT_TRUE(list.covers(10));
    EXPECT_TRUE(list.covers(9));
    EXPECT_FALSE(list.covers(8));
    EXPECT_FALSE(list.covers(13));
    EXPECT_EQ(list.bounds(2, 10), (PartRange{8, 9}));
    EXPECT_FALSE(download::PieceList::from_hex(0, {}));
    EXPECT_FALSE(download::PieceList::from_hex(4, {std::string(63, 'a')}));
    EXPECT_FALSE(download::PieceList::from_hex(4, {std::string(64, 'g')}));
    const auto read = download::PieceList::from_hex(4, {std::string(62, '0') + "ff"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hashes[0][31], 0xff);
}

// Feeds write digests in either case; a byte past ASCII (read as a negative char) is no digit.
TEST(PieceList, FromHexTakesEitherCaseAndOnlyHexDigits)
{
    const std::string zeros(62, '0');
    const auto read = download::PieceList::from_hex(4, {zeros + "Ab", zeros + "aB"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hashes[0][31], 0xab);
    EXPECT_EQ(read->hashes[1][31], 0xab);
    for (const std::string last : {"\xc3\xa9", "a ", "-1", "0x"}) {
        const auto refused = download::PieceList::from_hex(4, {zeros + last});
        ASSERT_FALSE(refused) << last;
        EXPECT_EQ(refused.error().message(), "a piece hash that is not hexadecimal: " + zeros + last);
    }
}

// Feeds `body[from..to)` to a fresh hasher in chunks of `chunk` bytes and gives the bad pieces.
std::vector<std::size_t> hash_span(PieceHasher& hasher, const std::string& body, std::size_t from, std::size_t to,
                                   std::size_t chunk)
{
    for (std::size_t offset = from; offset < to; offset += chunk) {
        hasher.add(offset, std::string_view(body).substr(offset, std::min(chunk, to - offset)));
    }
    return hasher.take_bad();
}

TEST(PieceHasher, JudgesEveryPieceInChunksOfAnySize)
{
    const struct {
        std::size_t size;
        std::size_t piece;
    } cases[] = {{3, 4}, {4, 4}, {16, 4}, {18, 4}, {1000, 64}};
    for (const auto& test : cases) {
        const std::string body = make_body(test.size);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, test.piece, test.size}) {
            auto check = std::make_shared<PieceCheck>(piece_list(body, test.piece));
            check->begin(body.size());
            PieceHasher hasher(check, 0);
            EXPECT_TRUE(hash_span(hasher, body, 0, body.size(), chunk).empty()) << test.size << "/" << chunk;
            EXPECT_TRUE(check->all_verified()) << test.size << "/" << chunk;
            EXPECT_EQ(check->verified_from(0, body.size() - 1), body.size());
        }
    }
}

TEST(PieceHasher, AWrongByteSpoilsOnlyItsPieceAndHoldsTheVerifiedPrefixBeforeIt)
{
    const std::string body = make_body(18); // pieces 0-3, 4-7, 8-11, 12-15, 16-17
    auto check = std::make_shared<PieceCheck>(piece_list(body, 4));
    check->begin(body.size());
    std::string wrong = body;
    wrong[9] ^= 1;
    PieceHasher hasher(check, 0);
    EXPECT_EQ(hash_span(hasher, wrong, 0, wrong.size(), 5), (std::vector<std::size_t>{2}));
    EXPECT_FALSE(check->all_verified());
    EXPECT_EQ(check->verified_from(0, 17), 8u);
    EXPECT_EQ(check->verified_from(12, 17), 18u);

    // Fetched again, it verifies and the prefix runs to the end.
    PieceHasher again(check, 8);
    EXPECT_TRUE(hash_span(again, body, 8, 12, 4).empty());
    EXPECT_TRUE(check->all_verified());
    EXPECT_EQ(check->verified_from(0, 17), 18u);
    // A range's prefix stops at its own end.
    EXPECT_EQ(check->verified_from(0, 7), 8u);
}

TEST(PieceHasher, BytesThatStartOrStopInsideAPieceLeaveThatPieceBad)
{
    const std::string body = make_body(16);
    auto check = std::make_shared<PieceCheck>(piece_list(body, 4));
    check->begin(body.size());
    // Starts at 6, inside piece 1: its first bytes went by unhashed.
    PieceHasher late(check, 6);
    EXPECT_EQ(hash_span(late, body, 6, 12, 2), (std::vector<std::size_t>{1}));
    EXPECT_EQ(check->verified_from(8, 15), 12u);
    // A gap from 13 to 14 inside piece 3: the piece is bad, nothing after the gap is judged.
    PieceHasher gap(check, 12);
    gap.add(12, std::string_view(body).substr(12, 1));
    gap.add(14, std::string_view(body).substr(14, 2));
    EXPECT_EQ(gap.take_bad(), (std::vector<std::size_t>{3}));
    EXPECT_FALSE(check->all_verified());
}

TEST(PieceCheck, BeginForgetsEarlierVerdicts)
{
    const std::string body = make_body(8);
    auto check = std::make_shared<PieceCheck>(piece_list(body, 4));
    check->begin(body.size());
    PieceHasher hasher(check, 0);
    ASSERT_TRUE(hash_span(hasher, body, 0, 8, 8).empty());
    ASSERT_TRUE(check->all_verified());
    check->begin(body.size());
    EXPECT_FALSE(check->all_verified());
    EXPECT_EQ(check->verified_from(0, 7), 0u);
}

} // namespace
