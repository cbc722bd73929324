#include "download/download.hpp"
#include "download/target_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/piece_hashes.hpp"
#include "common/range_server.hpp"
#include "common/temp_dir.hpp"
#include "common/tls_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_files::read_file;
using test_files::TempDir;

// Bytes that differ from their neighbours, so a chunk written at a wrong offset shows.
std::string make_body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return body;
}

bool has_range(const httplib::Request& request)
{
    return request.has_header("Range");
}

// Whether this process still has `path` open, read from /proc/self/fd.
bool is_open(const fs::path& path)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        if (fs::read_symlink(entry.path(), error) == path) {
            return true;
        }
    }
    return false;
}

bool wait_until_closed(const fs::path& path)
{
    for (int i = 0; i < 1000 && is_open(path); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return !is_open(path);
}

// Small thresholds so that a few hundred bytes already split into several parts.
constexpr download::PlanLimits small_parts{.single_part_max = 100, .part_divisor = 60, .max_parts = 4};

const std::string download_info = "[online_installer::download][INFO] ";
const std::string download_debug = "[online_installer::download][DEBUG] ";

struct Outcome {
    support::Result<std::string> result;
    std::vector<download::FileProgress> progress;
};

class DownloadFile : public testing::Test {
protected:
    Outcome run(const std::string& url, const download::PlanLimits& limits = {},
                const support::http::Headers& headers = {})
    {
        return run_with(client, url, limits, headers);
    }

    // A client made after a server of the test's own goes before it, so the server need not wait
    // for kept-alive connections to time out when it stops.
    Outcome run_with(const support::http::Client& client, const std::string& url,
                     const download::PlanLimits& limits = {}, const support::http::Headers& headers = {},
                     const download::DownloadOptions& options = {})
    {
        auto [sender, receiver] = support::make_channel<download::FileProgress>(100);
        std::vector<download::FileProgress> seen;
        std::thread reader([&seen, receiver = std::move(receiver)]() mutable {
            while (auto message = receiver.receive()) {
                seen.push_back(*message);
            }
        });
        auto result =
            download::download_file("demo", url, client, headers, std::move(sender), dir.path(), limits, options);
        reader.join();
        return {std::move(result), std::move(seen)};
    }

    [[nodiscard]] fs::path target(std::string_view name) const { return dir.path() / name; }

    static support::http::Client make_client()
    {
        return support::http::Client::create({.connect_timeout = 10s, .read_timeout = 10s}).value();
    }

    test_log::LogCapture log;
    test_server::RangeServer server;
    TempDir dir;
    support::http::Client client = make_client();
};

TEST_F(DownloadFile, FetchesASmallFileInOneRangeAfterASizeRequestWithoutRange)
{
    const std::string body = make_body(5000);
    server.put("/pkg/App.zip", body);

    const auto [result, progress] = run(server.url("/pkg/App.zip"));

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, target("app.zip").string());
    EXPECT_EQ(read_file(target("app.zip")), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=0-4999");
    EXPECT_EQ(log.starting_with(download_info + "start download"),
              std::vector<std::string>{
                  fmt::format("{}start download demo to \"{}\"", download_info, target("app.zip").string())});
    EXPECT_EQ(log.starting_with(download_debug + server.url("/pkg/App.zip") + " total_size"),
              std::vector<std::string>{fmt::format("{}{} total_size is: 5000, parts is: 1, part_size is: 5000",
                                                   download_debug, server.url("/pkg/App.zip"))});
    EXPECT_EQ(log.starting_with(download_debug + "end download"),
              std::vector<std::string>{
                  fmt::format("{}end download {} part: 0-4999", download_debug, server.url("/pkg/App.zip"))});
}

TEST_F(DownloadFile, SplitsALargerFileIntoConcurrentRangesWrittenAtTheirOffsets)
{
    struct Case {
        std::size_t size;
        std::vector<std::string> ranges; // sorted; the size request has none
    };
    const std::vector<Case> cases = {
        {100, {"", "bytes=0-99"}},
        {101, {"", "bytes=0-50", "bytes=51-100"}},
        {121, {"", "bytes=0-40", "bytes=41-81", "bytes=82-120"}},
        {1000, {"", "bytes=0-249", "bytes=250-499", "bytes=500-749", "bytes=750-999"}},
    };
    for (const auto& [size, ranges] : cases) {
        test_server::RangeServer fresh;
        const std::string body = make_body(size);
        fresh.put("/f.bin", body);

        const auto [result, progress] = run_with(make_client(), fresh.url("/f.bin"), small_parts);

        ASSERT_TRUE(result) << size << ": " << result.error().message();
        EXPECT_EQ(read_file(target("f.bin")), body) << size;
        EXPECT_EQ(fresh.ranges(), ranges) << size;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), download::FileProgress("demo", size));
    }
}

TEST_F(DownloadFile, ProgressIsARunningCountOfTheChunksOfAllParts)
{
    const std::string body = make_body(200'000);
    server.put("/f.bin", body);

    const auto [result, progress] = run(server.url("/f.bin"), {.single_part_max = 1000, .part_divisor = 1000});

    ASSERT_TRUE(result) << result.error().message();
    ASSERT_GE(progress.size(), 4u);
    std::uint64_t previous = 0;
    for (const auto& [name, count] : progress) {
        EXPECT_EQ(name, "demo");
        EXPECT_GT(count, previous);
        previous = count;
    }
    EXPECT_EQ(previous, body.size());
}

TEST_F(DownloadFile, ProgressComesPerMebibyteRatherThanPerChunk)
{
    const std::string body = make_body(3 << 20);
    server.put("/f.bin", body);

    const auto started = std::chrono::steady_clock::now();
    const auto [result, progress] = run(server.url("/f.bin"));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result) << result.error().message();
    // One message per MiB, and one per tenth of a second on a slow machine; never one per chunk.
    EXPECT_LE(progress.size(), 3u + 1u + static_cast<std::size_t>(elapsed / 100ms));
    EXPECT_EQ(progress.back(), download::FileProgress("demo", body.size()));
}

// What a reader that follows the download (the digest check) is told, however the download ends.
TEST_F(DownloadFile, AFollowingReaderLearnsHowFarTheFileIsWrittenAndWhetherItCanBeUsed)
{
    const std::string body = make_body(4000);
    struct Case {
        std::string what;
        std::function<void(const httplib::Request&, httplib::Response&)> answer;
        bool usable;
        bool steady;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"the ranges asked for",
         [&](const httplib::Request& request, httplib::Response& response) {
             test_server::answer_file(request, response, body);
         },
         true, true, 4000},
        // The part at byte 0 takes the whole file, over the ranges of the others.
        {"a server that ignores Range",
         [&](const httplib::Request&, httplib::Response& response) { test_server::answer_whole(response, body); }, true,
         false, 1000},
        {"no such file", [](const httplib::Request&, httplib::Response& response) { response.status = 404; }, false,
         true, 0},
    };
    for (const auto& [what, answer, usable, steady, length] : cases) {
        test_server::RangeServer fresh;
        fresh.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
            answer(request, response);
            return true;
        });
        const auto prefix = std::make_shared<download::WrittenPrefix>();

        const auto [result, progress] =
            run_with(make_client(), fresh.url("/f.bin"), small_parts, {}, {.prefix = prefix});

        EXPECT_EQ(result.has_value(), usable) << what;
        const auto view = prefix->wait_for(std::numeric_limits<std::uint64_t>::max());
        EXPECT_TRUE(view.ended) << what;
        EXPECT_EQ(view.usable, usable) << what;
        if (usable) {
            EXPECT_EQ(view.file, target("f.bin")) << what;
            EXPECT_EQ(view.steady, steady) << what;
            EXPECT_EQ(view.length, length) << what;
            EXPECT_EQ(read_file(target("f.bin")), body) << what;
        }
    }
}

TEST_F(DownloadFile, AOneByteFileAsksForTheOpenRange)
{
    server.put("/one", "x");

    const auto [result, progress] = run(server.url("/one"));

    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(target("one")), "x");
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=0-"}));
}

// Without Content-Length the size is unknown; the part asks for the rest of the file in the open
// form, because servers refuse "bytes=0-18446744073709551615" with 416.
TEST_F(DownloadFile, AMissingContentLengthFetchesTheWholeFileInOneOpenRange)
{
    const std::string body = make_body(3000);
    server.put("/f.bin", body);
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        if (has_range(request)) {
            return false;
        }
        test_server::answer_chunked(response, body);
        return true;
    });

    const auto [result, progress] = run(server.url("/f.bin"));

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=0-"}));
    EXPECT_EQ(log.starting_with(download_debug + "start download " + server.url("/f.bin")),
              std::vector<std::string>{fmt::format("{}start download {} part: 0 18446744073709551615", download_debug,
                                                   server.url("/f.bin"))});
}

TEST_F(DownloadFile, AStreamCutAfter1000BytesResumesFrom1000)
{
    const std::string body = make_body(5000);
    server.put("/f.bin", body);
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t index) {
        if (index != 1) {
            return false;
        }
        test_server::answer_file(request, response, body, 1000);
        return true;
    });

    const auto [result, progress] = run(server.url("/f.bin"));

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=0-4999", "bytes=1000-4999"}));
    const auto retries = log.starting_with(download_info + "part retries");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_TRUE(retries[0].starts_with(download_info + "part retries 1, offset 1000, download error: ")) << retries[0];
    EXPECT_EQ(progress.back().second, 5000u);
}

TEST_F(DownloadFile, AServerThatIgnoresRangeIsTakenWholeByThePartAtByteZero)
{
    const std::string body = make_body(1000);
    server.put("/f.bin", body);
    server.set_fault([&](const httplib::Request&, httplib::Response& response, std::size_t) {
        test_server::answer_whole(response, body);
        return true;
    });

    const auto [result, progress] = run(server.url("/f.bin"), small_parts);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.ranges().size(), 5u);
    // Every byte was written once: the other parts stopped without writing.
    EXPECT_EQ(progress.back().second, 1000u);
    EXPECT_TRUE(log.starting_with(download_info + "part retries").empty());
}

TEST_F(DownloadFile, AWholeFileAnswerAfterABrokenStreamSkipsWhatIsAlreadyWritten)
{
    const std::string body = make_body(1000);
    server.put("/f.bin", body);
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t index) {
        if (!has_range(request)) {
            return false;
        }
        // The first ranged answer breaks after 300 bytes; then the server stops honouring Range.
        test_server::answer_whole(response, body, index == 1 ? std::optional<std::size_t>(300) : std::nullopt);
        return true;
    });

    const auto [result, progress] = run(server.url("/f.bin"));

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=0-999", "bytes=300-999"}));
    EXPECT_EQ(progress.back().second, 1000u);
}

TEST_F(DownloadFile, AnAnswerThatIsNotTheRangeAskedForIsNeverWritten)
{
    const std::string body = make_body(2000);
    struct Case {
        std::string what;
        std::function<void(httplib::Response&)> answer;
        std::string error; // the start of the error text in the retry line
    };
    const std::vector<Case> cases = {
        {"416",
         [](httplib::Response& r) {
             r.status = 416;
             r.set_header("Content-Range", "bytes */2000");
         },
         "unexpected status 416"},
        {"error page",
         [](httplib::Response& r) {
             r.status = 500;
             r.set_content("<html>oops</html>", "text/html");
         },
         "unexpected status 500"},
        {"other range",
         [&](httplib::Response& r) {
             r.set_header("Content-Range", "bytes 5-1004/2000");
             test_server::send_body(r, body.substr(5, 1000), 206);
         },
         "unexpected Content-Range \"bytes 5-1004/2000\""},
        {"no Content-Range", [&](httplib::Response& r) { test_server::send_body(r, body.substr(0, 1000), 206); },
         "unexpected Content-Range \"\""},
    };
    for (const auto& [what, answer, error] : cases) {
        test_log::LogCapture capture;
        test_server::RangeServer fresh;
        fresh.put("/f.bin", body);
        // Every ranged request gets the bad answer until the part has used up two attempts.
        fresh.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t index) {
            if (!has_range(request) || index > 2) {
                return false;
            }
            answer(response);
            return true;
        });

        const auto [result, progress] = run_with(make_client(), fresh.url("/f.bin"));

        ASSERT_TRUE(result) << what;
        EXPECT_EQ(read_file(target("f.bin")), body) << what;
        EXPECT_EQ(progress.back().second, 2000u) << what;
        const auto retries = capture.starting_with(download_info + "part retries");
        ASSERT_EQ(retries.size(), 2u) << what;
        EXPECT_TRUE(
            retries[0].starts_with(fmt::format("{}part retries 1, offset 0, download error: {}", download_info, error)))
            << retries[0];
        EXPECT_TRUE(retries[1].starts_with(download_info + "part retries 2, offset 0"));
    }
}

TEST_F(DownloadFile, APartThatNeverGetsItsRangeLeavesTheFileShortButNotWrong)
{
    server.put("/f.bin", make_body(2000));
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        if (!has_range(request)) {
            return false;
        }
        response.status = 500;
        response.set_content("<html>oops</html>", "text/html");
        return true;
    });

    const auto [result, progress] = run(server.url("/f.bin"));

    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(target("f.bin")), "");
    EXPECT_EQ(server.ranges().size(), 4u);
    EXPECT_EQ(log.starting_with(download_info + "part retries").size(), 3u);
}

TEST_F(DownloadFile, APartNeverWritesPastItsEnd)
{
    const std::string body = make_body(1000);
    server.put("/f.bin", body);
    // Each range is answered from its first byte to the end of the file.
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        const auto range = test_server::parse_range(request.get_header_value("Range"));
        if (!range) {
            return false;
        }
        response.set_header("Content-Range", fmt::format("bytes {}-999/1000", range->first));
        test_server::send_body(response, body.substr(range->first), 206);
        return true;
    });

    const auto [result, progress] = run(server.url("/f.bin"), small_parts);

    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(progress.back().second, 1000u);
}

TEST_F(DownloadFile, AnHttpsFileRedirectedToHttpIsNeverFetched)
{
    server.put("/app.7z", make_body(300));
    const std::string lowered = server.url("/app.7z");
    test_server::TlsServer secure(
        [&](const httplib::Request&, httplib::Response& response) { response.set_redirect(lowered); });
    ASSERT_TRUE(secure.running()) << "openssl is needed: ./dev setup";
    const auto trusting = support::http::Client::create(
        {.connect_timeout = 10s, .read_timeout = 10s, .trust_anchors = secure.certificate()});
    ASSERT_TRUE(trusting) << trusting.error().message();

    const auto outcome = run_with(*trusting, secure.url("/app.7z"), small_parts);

    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message(), "download error");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(target("app.7z")));
    const std::string refusal = "[online_installer::http][INFO] refused redirect from " + secure.url("/app.7z") +
                                " to " + lowered + ": https may not be lowered to http";
    EXPECT_EQ(log.starting_with("[online_installer::http][INFO] "), std::vector<std::string>(3, refusal));
}

TEST_F(DownloadFile, ReplacesWhatAnEarlierRunLeftAtTheTarget)
{
    std::ofstream(target("f.bin")) << std::string(10'000, '#');
    const std::string body = make_body(700);
    server.put("/f.bin", body);

    const auto [result, progress] = run(server.url("/f.bin"));

    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(target("f.bin")), body);
}

TEST_F(DownloadFile, SendsTheExtraHeadersWithEveryRequest)
{
    server.put("/f.bin", make_body(300));

    const auto [result, progress] = run(server.url("/f.bin"), small_parts, {{"X-Token", "abc"}, {"X-Other", "1"}});

    ASSERT_TRUE(result);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.find("X-Token")->second, "abc");
        EXPECT_EQ(request.headers.find("X-Other")->second, "1");
    }
}

TEST_F(DownloadFile, ASizeRequestAnsweredWith404FailsAfterOneRequest)
{
    const auto [result, progress] = run(server.url("/missing.zip"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download error");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(target("missing.zip")));
    EXPECT_TRUE(progress.empty());
}

TEST_F(DownloadFile, ThreeSizeRequestsWithoutAnswerFail)
{
    test_server::SilentPort silent;
    const std::string url = silent.url("/f.bin");

    const auto [result, progress] = run(url);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download error");
    EXPECT_EQ(silent.accepted(), 3);
    EXPECT_EQ(log.starting_with(download_debug + "get total size error"),
              (std::vector<std::string>{
                  fmt::format("{}get total size error {}, retries: 1", download_debug, url),
                  fmt::format("{}get total size error {}, retries: 2", download_debug, url),
                  fmt::format("{}get total size error {}, retries: 3", download_debug, url),
              }));
    EXPECT_FALSE(fs::exists(target("f.bin")));
}

TEST_F(DownloadFile, ADestinationThatCannotHoldTheFileFails)
{
    server.put("/f.bin", make_body(100));
    auto [sender, receiver] = support::make_channel<download::FileProgress>(100);

    const auto result =
        download::download_file("demo", server.url("/f.bin"), client, {}, std::move(sender), dir.path() / "missing");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download error");
}

TEST_F(DownloadFile, AURLWithoutAFileNameFailsBeforeAnyRequest)
{
    for (const std::string& url : {server.url("/pkg/"), std::string("not a url")}) {
        const auto [result, progress] = run(url);

        ASSERT_FALSE(result) << url;
        EXPECT_TRUE(result.error().message().starts_with("download error: ")) << result.error().message();
        EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(DownloadFile, ACallerWhoStopsListeningEndsTheDownloadWithChannelClosed)
{
    server.put("/f.bin", make_body(50'000));
    auto [sender, receiver] = support::make_channel<download::FileProgress>(1);
    receiver.close();

    const auto result =
        download::download_file("demo", server.url("/f.bin"), client, {}, std::move(sender), dir.path(), small_parts);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "channel closed");
    // Every part has ended: none holds the file, and none can write into it any more.
    EXPECT_FALSE(is_open(target("f.bin")));
}

class DownloadPart : public DownloadFile {};

TEST_F(DownloadPart, ThreeTransportFailuresEndThePartWithoutAnError)
{
    test_server::SilentPort silent;
    auto file = download::TargetFile::create(target("f.bin")).value();
    auto [sender, receiver] = support::make_channel<std::uint64_t>(100);

    const auto result = download::download_part(client, silent.url("/f.bin"), {}, file, sender, 0, 999);

    EXPECT_TRUE(result);
    EXPECT_EQ(silent.accepted(), 3);
    EXPECT_TRUE(log.starting_with(download_info + "part retries").empty());
    EXPECT_EQ(
        log.starting_with(download_debug + "end download " + silent.url("/f.bin")),
        std::vector<std::string>{fmt::format("{}end download {} part: 0-999", download_debug, silent.url("/f.bin"))});
    EXPECT_EQ(fs::file_size(target("f.bin")), 0u);
}

TEST_F(DownloadPart, AFileThatCannotBeWrittenEndsThePartWithThatError)
{
    server.put("/f.bin", make_body(100));
    auto [sender, receiver] = support::make_channel<std::uint64_t>(100);
    auto file = download::TargetFile::create("/dev/full").value();

    const auto result = download::download_part(client, server.url("/f.bin"), {}, file, sender, 0, 99);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), support::disk_full_error("/dev/full"));
    EXPECT_TRUE(result.error().disk_full());
}

// A server may answer a range with fewer bytes than asked, in a well-formed 206 that ends cleanly.
TEST_F(DownloadFile, ARangeAnsweredShortIsAskedForAgainFromTheFirstMissingByte)
{
    const std::string body = make_body(1000);
    struct Case {
        std::size_t per_answer;
        std::vector<std::string> ranges; // sorted; the size request has none
        std::size_t on_disk;
        std::vector<std::uint64_t> retry_offsets;
    };
    const std::vector<Case> cases = {
        {400, {"", "bytes=0-999", "bytes=400-999", "bytes=800-999"}, 1000, {400, 800}},
        // Three answers are the part's budget; what is still missing is for the digest check to find.
        {300, {"", "bytes=0-999", "bytes=300-999", "bytes=600-999"}, 900, {300, 600, 900}},
    };
    for (const auto& [per_answer, ranges, on_disk, retry_offsets] : cases) {
        test_log::LogCapture capture;
        test_server::RangeServer fresh;
        fresh.put("/f.bin", body);
        fresh.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
            const auto range = test_server::parse_range(request.get_header_value("Range"));
            if (!range) {
                return false;
            }
            const std::uint64_t last = std::min<std::uint64_t>(range->first + per_answer, body.size()) - 1;
            response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, body.size()));
            test_server::send_body(response, body.substr(range->first, last - range->first + 1), 206);
            return true;
        });

        const auto [result, progress] = run_with(make_client(), fresh.url("/f.bin"));

        ASSERT_TRUE(result) << per_answer << ": " << result.error().message();
        EXPECT_EQ(read_file(target("f.bin")), body.substr(0, on_disk)) << per_answer;
        EXPECT_EQ(fresh.ranges(), ranges) << per_answer;
        std::vector<std::string> expected_retries;
        for (std::size_t i = 0; i < retry_offsets.size(); ++i) {
            expected_retries.push_back(
                fmt::format("{}part retries {}, offset {}, download error: the response "
                            "ended before byte 999",
                            download_info, i + 1, retry_offsets[i]));
        }
        EXPECT_EQ(capture.starting_with(download_info + "part retries"), expected_retries) << per_answer;
    }
}

// The target is a link to /dev/full, whose every write fails as on a full disk.
TEST_F(DownloadFile, AFullDiskFailsWithTheDiskFullMessageAndLeavesNothingBehind)
{
    const std::string body = make_body(50'000);
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        test_server::answer_versioned(request, response, body, "\"v1\"");
        return true;
    });
    fs::create_symlink("/dev/full", target("f.bin"));

    const auto [result, progress] =
        run_with(make_client(), server.url("/f.bin"), small_parts, {}, {.resume = true, .record_interval = 100});

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().disk_full());
    EXPECT_EQ(result.error(), support::disk_full_error(target("f.bin").string()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(progress.empty());
}

TEST_F(DownloadFile, AServerThatSendsMoreThanTheFileHoldsIsCutOffAndTheFileRemoved)
{
    const std::string body = make_body(1000);
    const std::string longer = make_body(1500);
    struct Case {
        std::string what;
        std::uint64_t feed_size;
        std::function<void(const httplib::Request&, httplib::Response&)> answer;
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {"a whole-file answer longer than announced", 0,
         [&](const httplib::Request& request, httplib::Response& response) {
             test_server::answer_whole(response, has_range(request) ? longer : body);
         },
         1000},
        {"a range running past the announced end", 0,
         [&](const httplib::Request& request, httplib::Response& response) {
             if (!has_range(request)) {
                 test_server::answer_whole(response, body);
                 return;
             }
             response.set_header("Content-Range", "bytes 0-1499/1500");
             test_server::send_body(response, longer, 206);
         },
         1000},
        {"no announced size, more than the feed's", 900,
         [&](const httplib::Request&, httplib::Response& response) { test_server::answer_chunked(response, body); },
         900},
    };
    for (const auto& [what, feed_size, answer, limit] : cases) {
        test_server::RangeServer fresh;
        fresh.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
            answer(request, response);
            return true;
        });
        const std::string url = fresh.url("/f.bin");

        // A signed release's size is the bound; see below for an unsigned one's.
        const auto [result, progress] =
            run_with(make_client(), url, {}, {}, {.expected_size = feed_size, .size_is_bound = true, .resume = true});

        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().message(), fmt::format("download error: {} sends more than its {} bytes", url, limit))
            << what;
        EXPECT_FALSE(result.error().disk_full()) << what;
        EXPECT_TRUE(fs::is_empty(dir.path())) << what;
        EXPECT_LE(progress.empty() ? 0 : progress.back().second, limit) << what;
    }
}

TEST_F(DownloadFile, AFileAnnouncedLargerThanASignedFeedSaysIsNeverFetched)
{
    server.put("/f.bin", make_body(1000));

    const auto [result, progress] =
        run_with(make_client(), server.url("/f.bin"), {}, {}, {.expected_size = 999, .size_is_bound = true});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              fmt::format("download error: {} is 1000 bytes, more than the 999 the feed gives", server.url("/f.bin")));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// An unsigned feed's size may be a little off while its digest is right: the server's announced
// size bounds the body, or without one the feed's size with a margin; the digest decides later.
TEST_F(DownloadFile, AnUnsignedFeedsSizeThatIsTooSmallIsNoError)
{
    const std::string body = make_body(1000);
    struct Case {
        std::string what;
        bool announced;
    };
    for (const auto& [what, announced] : std::vector<Case>{{"announced", true}, {"not announced", false}}) {
        test_server::RangeServer fresh;
        fresh.set_fault(
            [&, announced = announced](const httplib::Request& request, httplib::Response& response, std::size_t) {
                if (announced) {
                    test_server::answer_file(request, response, body);
                } else {
                    test_server::answer_chunked(response, body);
                }
                return true;
            });

        const auto [result, progress] =
            run_with(make_client(), fresh.url("/f.bin"), small_parts, {}, {.expected_size = 999, .resume = true});

        ASSERT_TRUE(result) << what << ": " << result.error().message();
        EXPECT_EQ(read_file(*result), body) << what;
    }
}

TEST_F(DownloadFile, TheOptionsNameTheFileInTheFolder)
{
    server.put("/pkg/App.zip", make_body(300));

    const auto [result, progress] =
        run_with(make_client(), server.url("/pkg/App.zip"), {}, {}, {.file_name = "plugin-app.zip"});

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, target("plugin-app.zip").string());
    EXPECT_EQ(read_file(target("plugin-app.zip")), make_body(300));
    EXPECT_FALSE(fs::exists(target("app.zip")));
}

// What a run that crashed mid-download leaves: each range's first bytes synced and claimed, the
// rest of the file unwritten (here '#', so a byte that was not fetched again shows).
class ResumedDownload : public DownloadFile {
protected:
    static constexpr std::size_t claimed = 600;

    // 4000 bytes in four ranges of 1000 with small_parts; the third was complete.
    void leave_partial_download(const std::string& url)
    {
        std::string partial(body.size(), '#');
        download::ResumeState state{url, "\"v1\"", body.size(), {}};
        for (std::uint64_t start = 0; start < body.size(); start += 1000) {
            const std::uint64_t next = start == 2000 ? 3000 : start + claimed;
            state.ranges.push_back({start, start + 999, next});
            partial.replace(start, next - start, body.substr(start, next - start));
        }
        std::ofstream(target("f.bin"), std::ios::binary) << partial;
        ASSERT_TRUE(download::write_resume_state(record(), state));
    }

    [[nodiscard]] fs::path record() const { return download::resume_state_path(target("f.bin")); }

    const download::DownloadOptions resume{.resume = true, .record_interval = 100};
    const std::string body = make_body(4000);
};

TEST_F(ResumedDownload, FetchesOnlyTheMissingBytesWhenTheServerConfirmsTheSameFile)
{
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        test_server::answer_versioned(request, response, body, "\"v1\"");
        return true;
    });
    const std::string url = server.url("/f.bin?t=1");
    leave_partial_download(url);

    const auto [result, progress] = run_with(make_client(), url, small_parts, {}, resume);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=1600-1999", "bytes=3600-3999", "bytes=600-999"}));
    for (const auto& request : server.requests()) {
        if (!request.range.empty()) {
            EXPECT_EQ(request.headers.find("If-Range")->second, "\"v1\"") << request.range;
        }
    }
    EXPECT_EQ(log.starting_with(download_info + "resume download"),
              std::vector<std::string>{download_info +
                                       "resume download demo at 2800 of 4000 bytes, the server confirms \"v1\""});
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), download::FileProgress("demo", 2800));
    EXPECT_EQ(progress.back(), download::FileProgress("demo", 4000));
    // Complete: the next download of this name starts afresh.
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ResumedDownload, AFollowingReaderGetsWhatIsOnDiskBeforeAnyRangeArrives)
{
    std::promise<void> reader_started;
    const std::shared_future<void> started = reader_started.get_future().share();
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        // The ranges wait for the reader, though never for long should it wait for them instead.
        if (has_range(request)) {
            started.wait_for(10s);
        }
        test_server::answer_versioned(request, response, body, "\"v1\"");
        return true;
    });
    const std::string url = server.url("/f.bin?t=1");
    leave_partial_download(url);
    const auto prefix = std::make_shared<download::WrittenPrefix>();
    download::WrittenPrefix::View first;
    std::thread reader([&] {
        first = prefix->wait_for(claimed);
        reader_started.set_value();
    });
    download::DownloadOptions options = resume;
    options.prefix = prefix;

    const auto [result, progress] = run_with(make_client(), url, small_parts, {}, options);
    reader.join();

    ASSERT_TRUE(result) << result.error().message();
    // The first range's bytes from the earlier run, up to the gap where its download goes on.
    EXPECT_EQ(first.length, claimed);
    EXPECT_FALSE(first.ended);
    EXPECT_EQ(read_file(target("f.bin")), body);
}

TEST_F(ResumedDownload, StartsOverWhenTheServerCannotConfirmTheFile)
{
    const std::string other = make_body(4000).replace(0, 10, "0123456789");
    struct Case {
        std::string what;
        std::string served;
        std::string etag;  // empty: the server sends no validator
        std::string query; // of the URL asked for now; the partial download was of "?t=1"
    };
    const std::vector<Case> cases = {
        {"another version on the server", other, "\"v2\"", "?t=1"},
        {"a server without validators", other, "", "?t=1"},
        {"another URL", body, "\"v1\"", "?t=2"},
        {"another size", make_body(3999), "\"v1\"", "?t=1"},
    };
    for (const auto& [what, served, etag, query] : cases) {
        test_log::LogCapture capture;
        test_server::RangeServer fresh;
        fresh.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
            if (etag.empty()) {
                test_server::answer_file(request, response, served);
            } else {
                test_server::answer_versioned(request, response, served, etag);
            }
            return true;
        });
        leave_partial_download(fresh.url("/f.bin?t=1"));

        const auto [result, progress] = run_with(make_client(), fresh.url("/f.bin" + query), small_parts, {}, resume);

        ASSERT_TRUE(result) << what << ": " << result.error().message();
        EXPECT_EQ(read_file(target("f.bin")), served) << what;
        for (const auto& request : fresh.requests()) {
            // Every range from its own first byte: nothing of the partial file was trusted.
            if (const auto range = test_server::parse_range(request.range)) {
                EXPECT_EQ(range->first % 1000, 0u) << what << ": " << request.range;
            }
            // A fresh start asks for no version: within one run the bytes may come from any node.
            EXPECT_EQ(request.headers.count("If-Range"), 0u) << what;
        }
        EXPECT_EQ(capture.starting_with(download_info + "start over demo").size(), 1u) << what;
        EXPECT_TRUE(capture.starting_with(download_info + "resume download").empty()) << what;
        EXPECT_FALSE(fs::exists(record())) << what;
    }
}

// The partial download is confirmed by the size request, but its ranges already meet the next
// version: that is no failure, the file is fetched again from nothing, and without If-Range.
TEST_F(ResumedDownload, AFileThatChangedOnTheServerSinceTheLastRunStartsOverWithoutFailing)
{
    const std::string other = make_body(4000).replace(0, 10, "0123456789");
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        if (has_range(request)) {
            test_server::answer_versioned(request, response, other, "\"v2\"");
        } else {
            test_server::answer_versioned(request, response, body, "\"v1\"");
        }
        return true;
    });
    const std::string url = server.url("/f.bin?t=1");
    leave_partial_download(url);
    const std::size_t before = server.requests().size();

    const auto [result, progress] = run_with(make_client(), url, small_parts, {}, resume);

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(*result), other);
    EXPECT_EQ(log.starting_with(download_info + "start over demo: " + url + " changed on the server since the last run")
                  .size(),
              1u);
    // The ranges of the fresh start carry no If-Range.
    const auto requests = server.requests();
    bool fresh_start = false;
    for (std::size_t index = before; index < requests.size(); ++index) {
        const bool asks_version = requests[index].headers.count("If-Range") > 0;
        if (requests[index].range.empty() && index > before) {
            fresh_start = true;
        }
        if (fresh_start) {
            EXPECT_FALSE(asks_version) << requests[index].range;
        }
    }
    EXPECT_TRUE(fresh_start);
}

TEST_F(ResumedDownload, APartialDownloadLeavesARecordOfWhatIsOnDiskForTheNextCall)
{
    // Every range breaks after 700 bytes, then the server fails until the parts give up.
    std::atomic<bool> broken = true;
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        const auto range = test_server::parse_range(request.get_header_value("Range"));
        if (broken && range && range->first % 1000 != 0) {
            response.status = 503;
            return true;
        }
        test_server::answer_versioned(request, response, body, "\"v1\"",
                                      broken && range ? std::optional<std::size_t>(700) : std::nullopt);
        return true;
    });
    const std::string url = server.url("/f.bin?t=1");

    const auto first = run_with(make_client(), url, small_parts, {}, resume);

    ASSERT_TRUE(first.result);
    const auto state = download::read_resume_state(record());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->url, url);
    EXPECT_EQ(state->validator, "\"v1\"");
    EXPECT_EQ(state->size, 4000u);
    EXPECT_EQ(state->ranges, (std::vector<download::RangeState>{
                                 {0, 999, 700}, {1000, 1999, 1700}, {2000, 2999, 2700}, {3000, 3999, 3700}}));

    broken = false;
    const std::size_t before = server.requests().size();
    const auto second = run_with(make_client(), url, small_parts, {}, resume);

    ASSERT_TRUE(second.result);
    EXPECT_EQ(read_file(target("f.bin")), body);
    std::vector<std::string> asked;
    const auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        asked.push_back(requests[i].range);
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"", "bytes=1700-1999", "bytes=2700-2999", "bytes=3700-3999", "bytes=700-999"}));
    EXPECT_FALSE(fs::exists(record()));
}

// A file with piece hashes: 4000 bytes in pieces of 250, four ranges of four pieces each.
class PieceDownload : public ResumedDownload {
protected:
    download::DownloadOptions with_pieces(download::DownloadOptions options = {})
    {
        options.pieces = check;
        return options;
    }

    // The ranges asked for after the size request, sorted.
    [[nodiscard]] std::vector<std::string> ranges_after_size() const
    {
        auto asked = server.ranges();
        asked.erase(std::remove(asked.begin(), asked.end(), ""), asked.end());
        return asked;
    }

    std::shared_ptr<download::PieceCheck> check =
        std::make_shared<download::PieceCheck>(test_pieces::piece_list(body, 250));
};

TEST_F(PieceDownload, APieceSpoiltOnTheWayIsFetchedAgainAloneAndTheFileVerifies)
{
    // The range holding byte 1300 comes once with that byte flipped.
    std::atomic<bool> spoil = true;
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        const auto range = test_server::parse_range(request.get_header_value("Range"));
        std::string sent = body;
        if (range && range->first <= 1300 && range->last.value_or(3999) >= 1300 && spoil.exchange(false)) {
            sent[1300] ^= 0x20;
        }
        test_server::answer_file(request, response, sent);
        return true;
    });

    const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, with_pieces());

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_TRUE(check->all_verified());
    EXPECT_EQ(ranges_after_size(), (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=1250-1499",
                                                             "bytes=2000-2999", "bytes=3000-3999"}));
    EXPECT_EQ(log.starting_with(download_info + "piece"),
              (std::vector<std::string>{
                  fmt::format("{}piece 5 of {} (bytes 1250-1499) does not match its hash; fetching it again from "
                              "http://127.0.0.1:{} (1/3)",
                              download_info, server.url("/f.bin"), server.port()),
                  fmt::format("{}piece 5 of {} verified", download_info, server.url("/f.bin"))}));
}

TEST_F(PieceDownload, APieceThatStaysWrongIsAskedForThreeTimesThenLeftToTheDigest)
{
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        std::string sent = body;
        sent[3999] ^= 0x20;
        test_server::answer_file(request, response, sent);
        return true;
    });

    const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, with_pieces());

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(check->all_verified());
    EXPECT_EQ(std::ranges::count(server.ranges(), "bytes=3750-3999"), 3);
}

TEST_F(PieceDownload, OnResumeWhatIsOnDiskIsCheckedAndOnlyItsSpoiltPieceFetchedAgain)
{
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        test_server::answer_versioned(request, response, body, "\"v1\"");
        return true;
    });
    const std::string url = server.url("/f.bin?t=1");
    leave_partial_download(url);
    // A byte of the complete third range went bad on disk since.
    {
        std::fstream file(target("f.bin"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2600);
        file.put('#');
    }

    const auto [result, progress] = run_with(make_client(), url, small_parts, {}, with_pieces(resume));

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_TRUE(check->all_verified());
    // The claimed 600 bytes of each range end inside its third piece, which is read back and continued.
    EXPECT_EQ(ranges_after_size(),
              (std::vector<std::string>{"bytes=1600-1999", "bytes=2500-2749", "bytes=3600-3999", "bytes=600-999"}));
}

TEST_F(PieceDownload, WhatAMirrorLeftIsContinuedFromTheOriginOnlyWhenPiecesCheckIt)
{
    test_server::RangeServer mirror;
    mirror.put("/m/f.bin", body);
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        test_server::answer_versioned(request, response, body, "\"origin\"");
        return true;
    });
    const std::string url = server.url("/f.bin?t=1");
    download::DownloadOptions options = with_pieces(resume);
    options.mirrors = {mirror.url("/m/f.bin")};

    leave_partial_download(mirror.url("/m/f.bin"));
    const auto checked = run_with(make_client(), url, small_parts, {}, options);

    ASSERT_TRUE(checked.result) << checked.result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_TRUE(check->all_verified());
    EXPECT_EQ(ranges_after_size(), (std::vector<std::string>{"bytes=1600-1999", "bytes=3600-3999", "bytes=600-999"}));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.headers.count("If-Range"), 0u) << "the mirror's validator went to the origin";
    }

    // Without pieces nothing could check what the mirror left: the file starts over.
    const std::size_t before = server.requests().size();
    leave_partial_download(mirror.url("/m/f.bin"));
    options.pieces = nullptr;
    const auto unchecked = run_with(make_client(), url, small_parts, {}, options);
    ASSERT_TRUE(unchecked.result) << unchecked.result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.requests().size() - before, 5u);
}

TEST_F(PieceDownload, PiecesForAnotherSizeAreIgnoredAndTheDownloadIsAsWithout)
{
    server.put("/f.bin", body.substr(0, 3000));

    const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, with_pieces());

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body.substr(0, 3000));
    EXPECT_FALSE(check->all_verified());
    EXPECT_EQ(log.starting_with(download_info + "the feed's"),
              std::vector<std::string>{
                  download_info + "the feed's 16 pieces do not describe demo of 3000 bytes; its digest alone decides"});
}

// The origin and a mirror of the same 4000 bytes; the test decides how the origin answers.
class MirroredDownload : public DownloadFile {
protected:
    MirroredDownload() { mirror.put("/m/f.bin", body); }

    download::DownloadOptions with_mirror() const { return {.mirrors = {mirror.url("/m/f.bin")}}; }

    const std::string body = make_body(4000);
    test_server::RangeServer mirror;
};

TEST_F(MirroredDownload, RangesTheOriginRefusesComeFromTheMirror)
{
    // The origin gives the size, then answers every range with 503.
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        if (request.has_header("Range")) {
            response.status = 503;
            return true;
        }
        test_server::answer_file(request, response, body);
        return true;
    });

    const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, with_mirror());

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(mirror.ranges(),
              (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3999"}));
    EXPECT_FALSE(log.starting_with(download_info + "bytes ").empty());
    for (const auto& line : log.starting_with(download_info + "bytes ")) {
        EXPECT_NE(line.find(fmt::format("http://127.0.0.1:{} failed (unexpected status 503", server.port())),
                  std::string::npos)
            << line;
        EXPECT_TRUE(line.ends_with(fmt::format("http://127.0.0.1:{} takes over", mirror.port()))) << line;
    }
}

// A source that never falls silent but sends a byte now and then would hold its ranges for ever:
// under the least rate it loses them to the mirror.
TEST_F(MirroredDownload, ASourceThatDripsLosesItsRangesToTheMirror)
{
    std::atomic<bool> done{false};
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        test_server::answer_file(request, response, body);
        if (request.has_header("Range") && response.status == 206) {
            const auto range = test_server::parse_range(request.get_header_value("Range"));
            const std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(body.size() - 1), body.size() - 1);
            const std::string part = body.substr(range->first, last - range->first + 1);
            response.set_content_provider(part.size(), "application/octet-stream",
                                          [&done, part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                              return !done && offset < part.size() &&
                                                     sink.write(part.data() + offset, 1);
                                          });
        }
        return true;
    });
    auto options = with_mirror();
    options.minimum_rate = {1024, std::chrono::seconds(1)};

    const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, options);
    done = true;

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    const auto moved = log.starting_with(download_info + "bytes ");
    EXPECT_FALSE(moved.empty());
    for (const auto& line : moved) {
        EXPECT_TRUE(line.ends_with(fmt::format("http://127.0.0.1:{} takes over", mirror.port()))) << line;
    }
}

TEST_F(MirroredDownload, TheSizeComesFromTheMirrorWhenTheOriginHasNone)
{
    server.set_fault([&](const httplib::Request&, httplib::Response& response, std::size_t) {
        response.status = 404;
        return true;
    });

    const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, with_mirror());

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(target("f.bin")), body);
    EXPECT_EQ(server.requests().size(), 1u);
}

// Where a URL is, as the log names a source.
std::string origin_of(const std::string& url)
{
    return url.substr(0, url.find('/', std::string_view("http://").size()));
}

// An error status is the source's final word on the size; silence is asked three times.
TEST_F(MirroredDownload, TheMirrorGivesTheSizeWhenTheOriginRefusesItOrStaysSilent)
{
    server.set_fault([&](const httplib::Request&, httplib::Response& response, std::size_t) {
        response.status = 404;
        return true;
    });
    test_server::SilentPort silent;
    struct Case {
        std::string origin;
        std::function<std::size_t()> asked;
        std::size_t times;
    };
    const std::vector<Case> cases{
        {server.url("/f.bin"), [&] { return server.requests().size(); }, 1},
        {silent.url("/f.bin"), [&] { return static_cast<std::size_t>(silent.accepted()); }, 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.origin);
        const auto [result, progress] = run_with(make_client(), test.origin, small_parts, {}, with_mirror());

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(target("f.bin")), body);
        EXPECT_EQ(test.asked(), test.times);
        EXPECT_EQ(log.starting_with(download_info + origin_of(test.origin)),
                  std::vector<std::string>{fmt::format("{}{} gives no size for demo; {} takes over", download_info,
                                                       origin_of(test.origin), origin_of(mirror.url("/")))});
    }
}

TEST_F(MirroredDownload, WithoutASizeFromAnySourceNothingIsWritten)
{
    server.set_fault([&](const httplib::Request&, httplib::Response& response, std::size_t) {
        response.status = 404;
        return true;
    });
    test_server::SilentPort silent;

    const auto [result, progress] =
        run_with(make_client(), server.url("/f.bin"), small_parts, {}, {.mirrors = {silent.url("/m/f.bin")}});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "download error");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(silent.accepted(), 3);
    // Only a source with another after it hands over.
    EXPECT_EQ(log.starting_with(download_info + origin_of(server.url("/"))).size(), 1u);
    EXPECT_TRUE(log.starting_with(download_info + origin_of(silent.url("/"))).empty());
    EXPECT_FALSE(fs::exists(target("f.bin")));
    EXPECT_TRUE(progress.empty());
}

TEST_F(MirroredDownload, APageOrAnotherSizeFromTheOriginIsNeverWritten)
{
    for (const bool page : {true, false}) {
        SCOPED_TRACE(page ? "an HTML page" : "another size");
        server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
            if (!request.has_header("Range")) {
                test_server::answer_file(request, response, body);
            } else if (page) {
                // A portal's page, sent as if it were the range asked for.
                const auto range = test_server::parse_range(request.get_header_value("Range"));
                const std::uint64_t last = range->last.value_or(body.size() - 1);
                response.status = 206;
                response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, body.size()));
                response.set_content(std::string(last - range->first + 1, '<'), "text/html");
            } else {
                test_server::answer_file(request, response, body + "more");
            }
            return true;
        });

        const auto [result, progress] = run_with(make_client(), server.url("/f.bin"), small_parts, {}, with_mirror());

        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(target("f.bin")), body);
    }
}

TEST(Sources, TheFirstUntilItFailsThenTheFastestOfThoseThatFailedLeast)
{
    download::Sources sources({"https://origin.test/f", "https://a.test/f", "https://b.test:8443/f"});
    EXPECT_EQ(sources.pick(), 0u);
    sources.failed(0);
    EXPECT_EQ(sources.pick(), 1u);
    sources.delivered(1, 1000, std::chrono::seconds(1));
    sources.delivered(2, 5000, std::chrono::seconds(1));
    EXPECT_EQ(sources.pick(), 2u);
    sources.failed(2);
    EXPECT_EQ(sources.pick(), 1u);
    sources.failed(1);
    // Each has failed once: the fastest again.
    EXPECT_EQ(sources.pick(), 2u);
    EXPECT_EQ(sources.describe(2), "https://b.test:8443");
    EXPECT_EQ(download::describe_source("https://user:secret@origin.test/path?q"), "https://origin.test");
}

struct NameCase {
    std::string url;
    std::string name;
};

class FileName : public testing::TestWithParam<NameCase> {};

TEST_P(FileName, IsTheLastSerialisedPathSegmentLowerCased)
{
    const auto name = download::get_file_name(GetParam().url);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Examples, FileName,
                         testing::Values(NameCase{"https://h.example/pkg/Setup.ZIP?t=1.2", "setup.zip"},
                                         NameCase{"https://h.example/pkg/My%20App.zip", "my%20app.zip"},
                                         NameCase{"https://h.example/pkg/My App.zip", "my%20app.zip"},
                                         NameCase{"https://h.example/Café.zip", "caf%c3%a9.zip"},
                                         NameCase{"https://h.example/%C3%A9T%C3%A9.ZIP", "%c3%a9t%c3%a9.zip"},
                                         NameCase{"https://h.example/pkg/", ""}, NameCase{"https://h.example", ""},
                                         NameCase{"https://h.example/a/b.7z#Part", "b.7z"},
                                         NameCase{"https://h.example/a/x.zip?a=1?t=2.0", "x.zip"},
                                         NameCase{"https://h.example/a/b/../C.dmg", "c.dmg"}));

TEST(FileNameOf, ATextThatIsNotAnHttpUrlHasNoName)
{
    for (const char* url : {"", "not a url", "ftp://h.example/a.zip", "/relative/a.zip"}) {
        EXPECT_FALSE(download::get_file_name(url)) << url;
    }
}

} // namespace

TEST(TargetFileCreate, ALateWriteThroughAnEarlierAttemptsFileNeverReachesTheNewOne)
{
    TempDir dir;
    const fs::path path = dir.path() / "archive.7z";
    const auto earlier = download::TargetFile::create(path).value();
    ASSERT_TRUE(earlier->write_at(0, std::string_view("old attempt")));

    const auto fresh = download::TargetFile::create(path).value();
    ASSERT_TRUE(fresh->write_at(0, std::string_view("verified")));
    // A part of the earlier attempt that was still running writes on.
    ASSERT_TRUE(earlier->write_at(0, std::string_view("LATE WRITE!")));

    EXPECT_EQ(test_files::read_file(path), "verified");
}
