#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "support/task.hpp"

using namespace std::chrono_literals;

TEST(Task, JoinGivesTheBodysValue)
{
    auto task = support::spawn([] { return std::string("done"); });
    auto value = task.join();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "done");
}

TEST(Task, BodyThatThrowsIsATaskFailureWithItsText)
{
    auto task = support::spawn([]() -> int { throw std::runtime_error("disk on fire"); });
    auto value = task.join();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), "task failed: disk on fire");

    auto opaque = support::spawn([] { throw 42; });
    auto result = opaque.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "task failed");
}

TEST(Task, ResultBodiesKeepTheirOwnErrorApartFromTaskFailure)
{
    auto task = support::spawn([]() -> support::Result<int> { return support::fail("download error"); });
    auto joined = task.join();
    ASSERT_TRUE(joined.has_value()) << "the task itself ran to its end";
    ASSERT_FALSE(joined->has_value());
    EXPECT_EQ(joined->error().message(), "download error");
}

TEST(Task, DroppedHandleDoesNotBlockAndTheBodyRunsOn)
{
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        // The body cannot end before the handle is gone: a drop that waited for it would never return.
        auto task = support::spawn([finished, released = release->get_future().share()] {
            released.wait();
            finished->store(true);
        });
    }
    EXPECT_FALSE(finished->load());
    release->set_value();
    for (int i = 0; i < 500 && !finished->load(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(finished->load());
}
