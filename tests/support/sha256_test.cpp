#include <gtest/gtest.h>

#include <string>

#include "support/sha256.hpp"

namespace {

TEST(Sha256, KnownDigestsWholeOrInPiecesAndAgainAfterEachDigest)
{
    const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(support::to_hex(support::Sha256::of("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(support::to_hex(support::Sha256::of("abc")), abc_digest);

    support::Sha256 hasher;
    hasher.add(std::string_view("a"));
    hasher.add(std::string_view("bc"));
    EXPECT_EQ(support::to_hex(hasher.finish()), abc_digest);
    // The next digest starts from nothing, and a restart drops what came before it.
    hasher.add(std::string_view("abc"));
    EXPECT_EQ(support::to_hex(hasher.finish()), abc_digest);
    hasher.add(std::string_view("stray bytes"));
    hasher.restart();
    hasher.add(std::string_view("abc"));
    EXPECT_EQ(support::to_hex(hasher.finish()), abc_digest);
}

} // namespace
