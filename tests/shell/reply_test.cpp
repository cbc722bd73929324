#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/reply.hpp"

namespace {

struct Answers {
    std::vector<shell::Answer> received;
    shell::Reply reply()
    {
        return shell::Reply([this](shell::Answer answer) { received.push_back(std::move(answer)); });
    }
};

} // namespace

TEST(Reply, OnlyTheFirstAnswerReachesThePage)
{
    Answers answers;
    {
        auto reply = answers.reply();
        reply.resolve("first");
        reply.reject("second");
        reply.resolve();
    }
    ASSERT_EQ(answers.received.size(), 1u);
    EXPECT_TRUE(answers.received[0].ok);
    EXPECT_EQ(answers.received[0].value, "first");
}

TEST(Reply, DroppedUnansweredRejectsSoThePageDoesNotWaitForever)
{
    Answers answers;
    {
        auto reply = answers.reply();
        // A task that crashes drops the reply it carried.
        std::thread([moved = std::move(reply)] {}).join();
    }
    ASSERT_EQ(answers.received.size(), 1u);
    EXPECT_FALSE(answers.received[0].ok);
    EXPECT_EQ(answers.received[0].error, "command ended without an answer");
}

TEST(Reply, AssigningOverAnUnansweredReplyRejectsIt)
{
    Answers first;
    Answers second;
    auto reply = first.reply();
    reply = second.reply();
    reply.resolve();
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_FALSE(first.received[0].ok);
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_TRUE(second.received[0].ok);
    EXPECT_FALSE(second.received[0].value.has_value());
}
