/*
 * Checks MD5 and SHA-512 digests of files against a table of known values. Each entry's content is
 * written to a temporary file and hashed by calc_md5 and calc_sha512, then by calc_digests in one
 * pass; the longest entry also goes through a DigestReader in steps. The first two return encoded
 * text, while calc_digests and finish give digests that still pass through encode_digest. The
 * reader tests pick entries by position, so the table's order matters: "abc" must stay second and
 * the million a's last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "util/digest.hpp"

namespace {

// One content with its digests in both encodings. An MD5 digest is 16 bytes, so 32 hex digits or
// 24 base64 characters with padding; a SHA-512 digest is 64 bytes, so 128 and 88.
struct Vector {
    std::string name;
    std::string content;
    std::string md5_hex;
    std::string md5_base64;
    std::string sha512_hex;
    std::string sha512_base64;
};

// Digests from `openssl dgst`; "abc" and the million a's are also the standards' own examples.
const std::vector<Vector> vectors{
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg==",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81"
     "a538327af927da3e",
     "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg==",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
    {"exactly one chunk", std::string(8192, 'a'), "221994040b14294bdf7fbc128e66633c", "IhmUBAsUKUvff7wSjmZjPA==",
     "3cd83401de9499673436de9f23d9440451b1658c0065d4f04080974d67c3df3478695fe62cdac36d1103d3abcf52a5b13b58349c37b563"
     "0aa2c9890823e49c9c",
     "PNg0Ad6UmWc0Nt6fI9lEBFGxZYwAZdTwQICXTWfD3zR4aV/mLNrDbRED06vPUqWxO1g0nDe1YwqiyYkII+ScnA=="},
    {"many chunks and a partial one", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "dwfWrk4CfHDuoqk1wilvIQ==",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
     "4eadb217ad8cc09b",
     "5xhIPQznaWROLkLHvBW0Y44fmLE7IEQoVjKoA6+pc+veD/JEh36mCkywQyzld8Mb6wCcXCxJqi5OrbIXrYzAmw=="},
};

} // namespace

TEST(Digests, MatchKnownValuesInBothEncodings)
{
    test_files::TempDir sandbox;
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.name);
        const auto file = sandbox / "file";
        // The same path is reused, so the write must replace what the previous entry left.
        test_files::write_file(file, vector.content);
        EXPECT_EQ(util::calc_md5(file, false), vector.md5_hex);
        EXPECT_EQ(util::calc_md5(file, true), vector.md5_base64);
        EXPECT_EQ(util::calc_sha512(file, false), vector.sha512_hex);
        EXPECT_EQ(util::calc_sha512(file, true), vector.sha512_base64);
    }
}

TEST(Digests, OnePassGivesEachDigestAskedForAndNoOther)
{
    test_files::TempDir sandbox;
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.name);
        const auto file = sandbox / "file";
        test_files::write_file(file, vector.content);
        // Both digests, MD5 alone, SHA-512 alone and neither. A digest that was not asked for must
        // encode to an empty string, and asking for neither still has to succeed.
        for (const auto& [md5, sha512] :
             {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
            const auto digests = util::calc_digests(file, md5, sha512);
            ASSERT_TRUE(digests.has_value());
            EXPECT_EQ(util::encode_digest(digests->md5, false), md5 ? vector.md5_hex : "");
            EXPECT_EQ(util::encode_digest(digests->sha512, true), sha512 ? vector.sha512_base64 : "");
            EXPECT_EQ(util::encode_digest(digests->sha512, false), sha512 ? vector.sha512_hex : "");
        }
    }
}

TEST(Digests, AFileThatCannotBeReadGivesTheSystemsText)
{
    test_files::TempDir sandbox;
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    for (const auto& [path, message] : std::vector<Case>{
             {sandbox / "missing", "No such file or directory"},
             // A folder opens but cannot be read: the read error, not the open error.
             {sandbox.path(), "Is a directory"},
         }) {
        // The flag picks the encoding of a digest; a failure must read the same with either value.
        for (const bool base64 : {false, true}) {
            const auto md5 = util::calc_md5(path, base64);
            ASSERT_FALSE(md5.has_value()) << path;
            EXPECT_EQ(md5.error().message(), message);
            const auto sha512 = util::calc_sha512(path, base64);
            ASSERT_FALSE(sha512.has_value()) << path;
            EXPECT_EQ(sha512.error().message(), message);
        }
        const auto both = util::calc_digests(path, true, true);
        ASSERT_FALSE(both.has_value()) << path;
        EXPECT_EQ(both.error().message(), message);
    }
}

TEST(DigestReader, ReadingInStepsGivesTheDigestsOfOnePass)
{
    test_files::TempDir sandbox;
    // The million a's: the steps below are chosen for this length.
    const auto& vector = vectors.back();
    const auto file = sandbox / "file";
    test_files::write_file(file, vector.content);
    // Steps shorter than, equal to and across the reader's own chunks, and the whole file at once.
    for (const std::uint64_t step : {4093ull, 131072ull, 131073ull, 999999ull, 1000000ull}) {
        SCOPED_TRACE(step);
        auto reader = util::DigestReader::open(file, true, true);
        ASSERT_TRUE(reader.has_value());
        // read_to takes a position counted from the start of the file, not a number of bytes to
        // add. With a step of 4093 the loop makes 244 reads, up to byte 998692, and leaves 1308
        // bytes to the last read; with 1000000 it makes none, and that read covers the whole file.
        while (reader->hashed() + step < vector.content.size()) {
            ASSERT_TRUE(reader->read_to(reader->hashed() + step).has_value());
        }
        ASSERT_TRUE(reader->read_to(std::nullopt).has_value());
        EXPECT_EQ(reader->hashed(), vector.content.size());
        const auto digests = reader->finish();
        EXPECT_EQ(util::encode_digest(digests.md5, false), vector.md5_hex);
        EXPECT_EQ(util::encode_digest(digests.sha512, true), vector.sha512_base64);
    }
}

TEST(DigestReader, FollowsAFileThatGrowsBetweenReadsAndRefusesToReadPastItsEnd)
{
    test_files::TempDir sandbox;
    const auto file = sandbox / "file";
    test_files::write_file(file, "ab");
    auto reader = util::DigestReader::open(file, true, false);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->read_to(2).has_value());

    // A position past the end is an error, but the reader must stay usable after it.
    const auto early = reader->read_to(3);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), "the file ends at byte 2, before byte 3");

    test_files::write_file(file, "abc");
    ASSERT_TRUE(reader->read_to(std::nullopt).has_value());
    // The digest of "abc" comes out only if "ab" was hashed once, before the failed read, and "c"
    // was added to it.
    EXPECT_EQ(util::encode_digest(reader->finish().md5, false), vectors[1].md5_hex);
}
