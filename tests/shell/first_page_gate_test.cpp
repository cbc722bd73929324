#include <gtest/gtest.h>

#include "shell/first_page_gate.hpp"

TEST(FirstPageGate, KeepsTheLastAddressUntilTheFirstPageHasLoadedThenLetsEveryAddressThrough)
{
    shell::FirstPageGate gate;
    EXPECT_FALSE(gate.admit("http://a/first"));
    EXPECT_FALSE(gate.admit("http://a/second"));
    EXPECT_EQ(gate.open(), "http://a/second");
    EXPECT_EQ(gate.open(), std::nullopt) << "a later load of the window must not repeat the kept address";
    EXPECT_TRUE(gate.admit("http://a/third"));
    EXPECT_EQ(gate.open(), std::nullopt);
}

TEST(FirstPageGate, OpensEmptyWhenNothingWasAskedFor)
{
    shell::FirstPageGate gate;
    EXPECT_EQ(gate.open(), std::nullopt);
    EXPECT_TRUE(gate.admit("http://a/"));
}
