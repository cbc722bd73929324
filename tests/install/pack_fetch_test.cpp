#include "install/pack_fetch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/range_server.hpp"

namespace {

using installer::PackPiece;
using installer::PackRange;

TEST(PackCoalesce, NeighboursShareARangeAndTheBudgetIsKept)
{
    const struct {
        const char* what;
        std::vector<PackPiece> pieces;
        std::uint64_t gap;
        std::size_t most;
        std::vector<PackRange> ranges;
    } cases[] = {
        {"touching pieces, in any order", {{0, 10, 5}, {0, 0, 10}}, 0, 8, {{0, 0, 15}}},
        {"a gap within the allowance", {{0, 0, 10}, {0, 30, 5}}, 20, 8, {{0, 0, 35}}},
        {"a gap beyond it", {{0, 0, 10}, {0, 40, 5}}, 20, 8, {{0, 0, 10}, {0, 40, 45}}},
        {"never across packs", {{0, 0, 10}, {1, 10, 5}}, 100, 1, {{0, 0, 10}, {1, 10, 15}}},
        {"the smallest gaps close first",
         {{0, 0, 1}, {0, 100, 1}, {0, 110, 1}, {0, 500, 1}},
         0,
         2,
         {{0, 0, 111}, {0, 500, 501}}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(installer::coalesce(test.pieces, test.gap, test.most), test.ranges) << test.what;
    }
    // Far apart, closing the gap would fetch more in vain than the pieces and a MiB together.
    EXPECT_EQ(installer::coalesce({{0, 0, 1}, {0, 3 << 20, 1}}, 0, 1).size(), 2U);
    // Two hundred changed files among two thousand small objects come in one request.
    std::vector<PackPiece> scattered;
    for (std::uint64_t index = 0; index < 200; ++index) {
        scattered.push_back({0, index * 10 * 3000, 3000});
    }
    EXPECT_EQ(installer::coalesce(scattered, 64 * 1024, 8).size(), 1U);
}

TEST(PackFetch, TakesTheRangeAskedForOrRefusesWhatIsNot)
{
    std::string pack;
    for (int index = 0; index < 5000; ++index) {
        pack += static_cast<char>('a' + index % 26);
    }
    const PackRange range{0, 1000, 1500};
    const std::string wanted = pack.substr(1000, 500);
    const struct {
        const char* what;
        test_server::RangeServer::Fault fault;
        bool accepted;
    } cases[] = {
        {"a file server", nullptr, true},
        {"one that ignores Range and sends the whole pack",
         [&](const httplib::Request&, httplib::Response& response, std::size_t) {
             test_server::answer_whole(response, pack);
             return true;
         },
         true},
        {"one that sends another range",
         [&](const httplib::Request&, httplib::Response& response, std::size_t) {
             response.set_header("Content-Range", "bytes 0-499/5000");
             test_server::send_body(response, pack.substr(0, 500), 206);
             return true;
         },
         false},
        {"one that sends more than the pack",
         [&](const httplib::Request&, httplib::Response& response, std::size_t) {
             test_server::answer_whole(response, pack + pack);
             return true;
         },
         false},
        {"one that refuses ranges",
         [](const httplib::Request&, httplib::Response& response, std::size_t) {
             response.status = 501;
             return true;
         },
         false},
    };
    for (const auto& test : cases) {
        test_server::RangeServer server;
        server.put("/p.pack", pack);
        if (test.fault) {
            server.set_fault(test.fault);
        }
        const auto client = support::http::Client::create();
        ASSERT_TRUE(client);
        const auto bytes = installer::fetch_range(*client, server.url("/p.pack"), range, pack.size());
        EXPECT_EQ(bytes.has_value(), test.accepted) << test.what;
        if (bytes) {
            EXPECT_EQ(*bytes, wanted) << test.what;
        }
        ASSERT_EQ(server.requests().size(), 1U) << test.what;
        EXPECT_EQ(server.requests().front().range, "bytes=1000-1499") << test.what;
    }
}

} // namespace
