#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/channel.hpp"
#include "support/task.hpp"

using namespace std::chrono_literals;

TEST(Channel, ReceiverSeesTheEndOnlyAfterTheLastSenderIsGoneAndTheQueueIsEmpty)
{
    auto [sender, receiver] = support::make_channel<int>(10);
    {
        auto copy = sender;
        ASSERT_TRUE(copy.send(1));
        ASSERT_TRUE(sender.send(2));
        sender = support::Sender<int>(nullptr); // the original goes away first
        bool timed_out = false;
        EXPECT_EQ(receiver.receive_for(50ms, timed_out), 1);
        EXPECT_EQ(receiver.receive_for(50ms, timed_out), 2);
        EXPECT_FALSE(receiver.receive_for(50ms, timed_out).has_value());
        EXPECT_TRUE(timed_out) << "a copy is still alive, so the channel is not at its end";
    }
    EXPECT_FALSE(receiver.receive().has_value());
}

TEST(Channel, SendWaitsForRoomAtCapacity)
{
    auto [sender, receiver] = support::make_channel<int>(2);
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    std::atomic<bool> third_sent = false;
    auto producer = support::spawn([&third_sent, sender = sender]() mutable {
        auto sent = sender.send(3);
        third_sent = true;
        return sent.has_value();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_sent.load()) << "the channel is full, send must wait";
    EXPECT_EQ(receiver.receive(), 1);
    auto joined = producer.join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(*joined);
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), 3);
}

TEST(Channel, SendingAfterTheReceiverIsGoneFailsWithChannelClosed)
{
    auto [sender, receiver] = support::make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    auto blocked = support::spawn([sender = sender]() mutable { return sender.send(2); });
    std::this_thread::sleep_for(50ms);
    {
        auto gone = std::move(receiver);
    }
    auto result = blocked.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << "a sender waiting for room is woken when the receiver goes";
    EXPECT_EQ(result->error().message(), "channel closed");
    auto again = sender.send(3);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "channel closed");
}

TEST(Channel, ManyProducersDeliverEveryValueOnce)
{
    auto [sender, receiver] = support::make_channel<int>(4);
    std::vector<support::Task<void>> producers;
    for (int p = 0; p < 4; ++p) {
        producers.push_back(support::spawn([p, sender = sender]() mutable {
            for (int i = 0; i < 250; ++i) {
                (void)sender.send(p * 1000 + i);
            }
        }));
    }
    sender = support::Sender<int>(nullptr);
    long long sum = 0;
    int count = 0;
    while (auto value = receiver.receive()) {
        sum += *value;
        ++count;
    }
    EXPECT_EQ(count, 1000);
    long long expected = 0;
    for (int p = 0; p < 4; ++p) {
        for (int i = 0; i < 250; ++i) {
            expected += p * 1000 + i;
        }
    }
    EXPECT_EQ(sum, expected);
}
