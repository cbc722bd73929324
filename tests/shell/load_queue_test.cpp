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
