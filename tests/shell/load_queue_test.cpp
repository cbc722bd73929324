#include <gtest/gtest.h>

#include <string>

#include "shell/load_queue.hpp"

// Each tracked phase must reach the server: nothing is dropped or overtaken, and the window ends
// on the last address.
TEST(LoadQueue, AddressesWaitForTheLoadBeforeThemAndComeInOrder)
{
    shell::LoadQueue queue;
    EXPECT_FALSE(queue.first_page_done());
    // The own first page is loading: every address waits.
    EXPECT_FALSE(queue.admit("http://t/?state=Parsing"));
    EXPECT_FALSE(queue.admit("http://t/?state=Downloading"));
    EXPECT_EQ(queue.next(), "http://t/?state=Parsing");
    EXPECT_TRUE(queue.first_page_done());
    EXPECT_FALSE(queue.admit("http://t/?state=Installing"));
    EXPECT_EQ(queue.next(), "http://t/?state=Downloading");
    EXPECT_EQ(queue.next(), "http://t/?state=Installing");
    EXPECT_EQ(queue.next(), std::nullopt);
    // Idle: the next address loads at once, and the one after it waits for it.
    EXPECT_TRUE(queue.admit("http://t/?state=success"));
    EXPECT_FALSE(queue.admit("http://t/?state=again"));
    EXPECT_EQ(queue.next(), "http://t/?state=again");
    EXPECT_EQ(queue.next(), std::nullopt);
}

TEST(LoadQueue, AFloodKeepsTheNewestAddresses)
{
    shell::LoadQueue queue;
    for (std::size_t index = 0; index < shell::LoadQueue::capacity + 5; ++index) {
        EXPECT_FALSE(queue.admit("http://t/" + std::to_string(index)));
    }
    EXPECT_EQ(queue.next(), "http://t/5");
    std::optional<std::string> last;
    while (auto url = queue.next()) {
        last = url;
    }
    EXPECT_EQ(last, "http://t/" + std::to_string(shell::LoadQueue::capacity + 4));
}

// Quitting waits for what is still outstanding, as long as a slow server could hold each address,
// but never without end.
TEST(LoadQueue, QuittingWaitsForEveryOutstandingAddressWithinABound)
{
    shell::LoadQueue queue;
    EXPECT_EQ(queue.outstanding(), 1u); // the own first page
    EXPECT_EQ(queue.next(), std::nullopt);
    EXPECT_EQ(queue.outstanding(), 0u);
    EXPECT_TRUE(queue.admit("http://t/?state=Installing"));
    EXPECT_FALSE(queue.admit("http://t/?state=success"));
    EXPECT_EQ(queue.outstanding(), 2u);

    using std::chrono::milliseconds;
    const milliseconds each = shell::LoadQueue::longest_wait;
    const struct {
        std::size_t outstanding;
        milliseconds bound;
    } cases[] = {
        {0, milliseconds(0)},
        {1, each},
        {4, 4 * each},
        {shell::LoadQueue::capacity, shell::LoadQueue::longest_drain},
    };
    for (const auto& [outstanding, bound] : cases) {
        EXPECT_EQ(shell::LoadQueue::drain_bound(outstanding), bound) << outstanding;
    }
}
