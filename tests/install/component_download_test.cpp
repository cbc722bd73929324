#include "install/component_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log_capture.hpp"
#include "common/range_server.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "download/pieces.hpp"
#include "install/feed_trust.hpp"
#include "parser/signed_feed.hpp"
#include "tools/private_key.hpp"
#include "util/digest.hpp"
#include "util/signature.hpp"

namespace fs = std::filesystem;

namespace {

const std::string info = "[online_installer][INFO] ";
const std::string error = "[online_installer][ERROR] ";
const std::string debug = "[online_installer][DEBUG] ";

struct Digests {
    std::string md5;    // lower-case hexadecimal
    std::string sha512; // Base64
};

Digests digests_of(const std::string& body)
{
    test_files::TempDir dir;
    const fs::path file = dir.path() / "body";
    std::ofstream(file, std::ios::binary) << body;
    return {util::calc_md5(file, false).value(), util::calc_sha512(file, true).value()};
}

std::string upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A feed whose only component is `role` with `md5`, as the default feed would list it.
std::string feed_with(const std::string& role, const std::string& md5)
{
    return fmt::format(
        "version: 9.9.9\n"
        "files:\n"
        "  - url: app.7z\n"
        "    sha512: abc\n"
        "    size: 1\n"
        "componments:\n"
        "  - role: {}\n"
        "    version: 2.0\n"
        "    url: plugin.zip\n"
        "    md5: \"{}\"\n"
        "    size: 10\n",
        role, md5);
}

class DownloadComponment : public testing::Test {
protected:
    // The feed cache lives as long as the process, so every test has a feed URL of its own.
    std::string feed_url()
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        return server.url(fmt::format("/config/mac/{}/latest-mac.yml", test->name()));
    }
    std::string feed_path() { return feed_url().substr(server.url("").size()); }

    parser::Component entry(std::string role, std::string md5, std::string path = "/files/plugin.zip")
    {
        return {std::move(role), "2.0", server.url(path), std::move(md5), body.size()};
    }

    struct Outcome {
        installer::LocalComponent record;
        std::vector<download::FileProgress> progress;
    };

    // With `trust`, the default feed is checked against it; otherwise as this build does (not at all).
    Outcome run(parser::Component component, std::optional<parser::FeedTrust> trust = std::nullopt)
    {
        auto [sender, receiver] = support::make_channel<download::FileProgress>(100);
        std::vector<download::FileProgress> seen;
        std::thread reader([&seen, receiver = std::move(receiver)]() mutable {
            while (auto message = receiver.receive()) {
                seen.push_back(*message);
            }
        });
        auto record = trust ? installer::download_componment(std::move(component), dir.path().string(), feed_url(),
                                                             std::move(sender), *trust)
                            : installer::download_componment(std::move(component), dir.path().string(), feed_url(),
                                                             std::move(sender));
        reader.join();
        return {std::move(record), std::move(seen)};
    }

    // The requests for the component itself, size requests and ranges alike.
    std::size_t component_requests()
    {
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            count += request.path == "/files/plugin.zip";
        }
        return count;
    }

    test_log::LogCapture log;
    test_server::RangeServer server;
    test_files::TempDir dir;
    const std::string body = std::string(1000, 'a') + "component";
    const Digests digests = digests_of(body);
};

TEST_F(DownloadComponment, AcceptsAFileWhoseDigestMatches)
{
    // The installer entry carries the feed's Base64 SHA-512; other entries carry MD5 hexadecimal.
    for (const auto& [role, expected] : {std::pair{"plugin", digests.md5}, std::pair{"installer", digests.sha512}}) {
        server.put("/files/plugin.zip", body);

        const auto [record, progress] = run(entry(role, expected));

        ASSERT_TRUE(record.path) << role;
        EXPECT_EQ(*record.path, (dir.path() / (std::string(role) + "-plugin.zip")).string());
        EXPECT_EQ(test_files::read_file(*record.path), body);
        EXPECT_EQ(record, (installer::LocalComponent{role, "2.0", body.size(), expected, record.path}));
        EXPECT_EQ(progress.back(), download::FileProgress(role, body.size()));
    }
    EXPECT_TRUE(log.starting_with(info + "plugin md5 not match").empty());
    EXPECT_TRUE(log.starting_with(info + "installer md5 not match").empty());
}

TEST_F(DownloadComponment, AnEmptyDigestAcceptsTheFirstTransferAndLogsItsWay)
{
    server.put("/files/plugin.zip", body);
    const auto component = entry("plugin", "");

    const auto [record, progress] = run(component);

    ASSERT_TRUE(record.path);
    EXPECT_EQ(record.md5, "");
    EXPECT_EQ(component_requests(), 2u);
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.starts_with("[online_installer]")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fmt::format("{}start download component plugin 2.0, url: {} md5: ", info, component.url),
                         debug + "try download 1/3 plugin",
                         info + "end download component plugin",
                     }));
}

// A file of several MiB is hashed while it arrives; a stream that breaks and resumes, and the
// bytes a retry asks for again, must not make its digest differ from the file's.
TEST_F(DownloadComponment, AFileVerifiedAsItArrivesHasTheDigestOfTheFileOnDisk)
{
    std::string large(9 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
    }
    const Digests large_digests = digests_of(large);
    std::atomic<int> ranges = 0;
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        const bool first_range = request.has_header("Range") && ranges++ == 0;
        test_server::answer_file(request, response, large,
                                 first_range ? std::optional<std::size_t>(5 << 20) : std::nullopt);
        return true;
    });
    struct Case {
        std::string role;
        std::string expected;
        bool accepted;
    };
    for (const auto& [role, expected, accepted] : std::vector<Case>{
             {"installer", large_digests.sha512, true},
             {"plugin", large_digests.md5, true},
             {"effects", digests.md5, false},
         }) {
        ranges = 0;
        auto component = entry(role, expected);
        component.size = large.size();

        const auto [record, progress] = run(component);

        EXPECT_EQ(record.path.has_value(), accepted) << role;
        if (accepted) {
            EXPECT_EQ(test_files::read_file(*record.path), large) << role;
            EXPECT_TRUE(log.starting_with(info + role + " md5 not match").empty()) << role;
        } else {
            // Each attempt tells the digest of the very file it downloaded.
            const std::string mismatch =
                fmt::format("{}{} md5 not match: {} != {}", info, role, large_digests.md5, expected);
            EXPECT_EQ(log.starting_with(info + role + " md5 not match"), std::vector<std::string>(2, mismatch));
        }
    }
    EXPECT_EQ(log.starting_with("[online_installer::download][INFO] part retries 1, offset 5242880").size(), 3u);
}

TEST_F(DownloadComponment, AppendsTheVersionAsASecondQueryAndStillNamesTheFileByRoleAndPath)
{
    // The test server refuses a second "?", so a silent port shows what was asked for.
    test_server::SilentPort silent;
    parser::Component component{"plugin", "2.0", silent.url("/files/Plugin.zip?channel=beta"), "", 1000};

    const auto [record, progress] = run(component);

    EXPECT_FALSE(record.path);
    ASSERT_FALSE(silent.request_lines().empty());
    for (const auto& line : silent.request_lines()) {
        EXPECT_EQ(line, "GET /files/Plugin.zip?channel=beta?t=2.0 HTTP/1.1");
    }
    EXPECT_EQ(log.starting_with("[online_installer::download][INFO] start download plugin to ").front(),
              fmt::format("[online_installer::download][INFO] start download plugin to \"{}\"",
                          (dir.path() / "plugin-plugin.zip").string()));
}

TEST_F(DownloadComponment, AnMd5ThatDiffersOnlyInCaseNeverMatchesAndAFailedLookupStopsTheAttempts)
{
    server.put("/files/plugin.zip", body);
    const std::string expected = upper(digests.md5);

    const auto [record, progress] = run(entry("plugin", expected));

    EXPECT_FALSE(record.path);
    EXPECT_EQ(record.md5, expected);
    const std::string mismatch = fmt::format("{}plugin md5 not match: {} != {}", info, digests.md5, expected);
    EXPECT_EQ(log.starting_with(info + "plugin md5 not match"), (std::vector<std::string>{mismatch, mismatch}));
    // The default feed is missing, so the lookup after attempt 2 fails and attempt 3 never starts.
    EXPECT_EQ(log.starting_with(error), std::vector<std::string>{error + "get md5 from alternate url error"});
    EXPECT_TRUE(log.starting_with(debug + "try download 3/3").empty());
    EXPECT_EQ(component_requests(), 4u);
    // Each attempt counts its bytes from 0 again.
    std::vector<std::uint64_t> totals;
    for (const auto& [role, count] : progress) {
        if (count == body.size()) {
            totals.push_back(count);
        }
    }
    EXPECT_EQ(totals.size(), 2u);
}

TEST_F(DownloadComponment, TheSameWrongFileTwiceTakesTheDigestOfTheDefaultFeed)
{
    server.put("/files/plugin.zip", body);
    server.put(feed_path(), feed_with("plugin", digests.md5));

    const auto [record, progress] = run(entry("plugin", "0123456789abcdef0123456789abcdef"));

    ASSERT_TRUE(record.path);
    EXPECT_EQ(record.md5, digests.md5);
    EXPECT_EQ(log.starting_with(info + "plugin get md5 from alternate url"),
              std::vector<std::string>{fmt::format("{}plugin get md5 from alternate url: {}", info, digests.md5)});
    EXPECT_EQ(log.starting_with(info + "plugin md5 not match").size(), 2u);
    EXPECT_EQ(component_requests(), 6u);
}

TEST_F(DownloadComponment, DifferentWrongFilesNeverAskTheDefaultFeed)
{
    std::atomic<int> served = 0;
    server.set_fault([&](const httplib::Request& request, httplib::Response& response, std::size_t) {
        if (request.path != "/files/plugin.zip") {
            return false;
        }
        // A new body for every attempt: the size request and the range of one attempt agree.
        const int attempt = request.has_header("Range") ? served.load() : ++served;
        test_server::answer_file(request, response, body + std::to_string(attempt));
        return true;
    });

    // The feed's size leaves room for the attempt's number.
    auto component = entry("plugin", digests.md5);
    component.size = body.size() + 1;
    const auto [record, progress] = run(component);

    EXPECT_FALSE(record.path);
    EXPECT_EQ(log.starting_with(info + "plugin md5 not match").size(), 3u);
    EXPECT_TRUE(log.starting_with(error).empty());
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, "/files/plugin.zip");
    }
}

TEST_F(DownloadComponment, ThreeFailedDownloadsLeaveNoPathAndTheEntrysOwnDigest)
{
    const auto [record, progress] = run(entry("plugin", digests.md5, "/files/missing.zip"));

    EXPECT_EQ(record, (installer::LocalComponent{"plugin", "2.0", body.size(), digests.md5, std::nullopt}));
    EXPECT_EQ(log.starting_with(error), (std::vector<std::string>{
                                            error + "Failed to download 1/3 plugin: download error",
                                            error + "Failed to download 2/3 plugin: download error",
                                            error + "Failed to download 3/3 plugin: download error",
                                        }));
    EXPECT_TRUE(progress.empty());
}

TEST_F(DownloadComponment, AClientThatCannotBeBuiltEndsTheEntryWithoutARequest)
{
    server.put("/files/plugin.zip", body);
    const test_env::ScopedEnv empty_proxy("HTTP_PROXY", "");
    const auto [record, progress] = run(entry("plugin", digests.md5));

    EXPECT_FALSE(record.path);
    EXPECT_TRUE(server.requests().empty());
    const auto errors = log.starting_with(error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(error + "Failed to build request client: ")) << errors[0];
    EXPECT_EQ(log.lines().back(), info + "end download component plugin");
}

// A build with the tests' own key (tests/fixtures/sign) built in: the default feed that corrects a
// stale digest must be signed for this product too, or its digest is not taken.
class SignedDownload : public DownloadComponment {
protected:
    std::string signed_feed_with(const std::string& role, const std::string& sha512,
                                 const std::string& app_id = "com.vellora.tonemill.converter")
    {
        std::string document = feed_with(role, sha512);
        // A signed feed needs a SHA-512 and a size for the archive as well.
        document.replace(document.find("sha512: abc"), 11, "sha512: " + digests.sha512);
        return parser::append_feed_signature(document, maker.sign_feed(app_id, document).value());
    }

    // The trust of a run whose primary feed gave `release`, the default feed's own unless a test says otherwise.
    parser::FeedTrust trust(std::optional<parser::FeedRelease> release = parser::FeedRelease{"9.9.9",
                                                                                             std::nullopt}) const
    {
        auto trust = installer::feed_trust(key, "com.vellora.tonemill.converter");
        trust.release = std::move(release);
        return trust;
    }

    const publish::PrivateKey maker = publish::PrivateKey::load(TEST_SIGNING_KEY).value();
    const util::SigningKey key = util::signing_key_from_setting(maker.public_key()->to_base64());
};

TEST_F(SignedDownload, TheDefaultFeedsSignedDigestHealsAStaleOne)
{
    server.put("/files/plugin.zip", body);
    server.put(feed_path(), signed_feed_with("plugin", digests.sha512));

    const auto [record, progress] = run(entry("plugin", std::string(88, 'A')), trust());

    ASSERT_TRUE(record.path);
    EXPECT_EQ(record.md5, digests.sha512);
    EXPECT_EQ(log.starting_with(info + "plugin get md5 from alternate url: " + digests.sha512).size(), 1u);
    EXPECT_EQ(component_requests(), 6u);
}

TEST_F(SignedDownload, ADefaultFeedThatIsNotSignedForThisProductGivesNoDigest)
{
    server.put("/files/plugin.zip", body);
    const auto stranger = publish::PrivateKey::generate().value();
    struct Case {
        std::string name;
        std::string feed;
    };
    std::string unsigned_feed = signed_feed_with("plugin", digests.sha512);
    unsigned_feed = std::string(parser::split_signed_feed(unsigned_feed).document);
    std::string edited = signed_feed_with("plugin", digests.sha512);
    edited.replace(edited.find("9.9.9"), 5, "9.9.8");
    std::string by_stranger = feed_with("plugin", digests.sha512);
    by_stranger.replace(by_stranger.find("sha512: abc"), 11, "sha512: " + digests.sha512);
    by_stranger = parser::append_feed_signature(
        by_stranger, stranger.sign_feed("com.vellora.tonemill.converter", by_stranger).value());
    for (const auto& [name, feed] : std::vector<Case>{
             {"unsigned", unsigned_feed},
             {"edited", edited},
             {"another product's", signed_feed_with("plugin", digests.sha512, "com.vellora.other")},
             {"another key's", by_stranger},
         }) {
        const std::size_t refusals = log.starting_with(error + "get md5 from alternate url error").size();
        server.put(feed_path(), feed);

        const auto [record, progress] = run(entry("plugin", std::string(88, 'A')), trust());

        EXPECT_FALSE(record.path) << name;
        EXPECT_EQ(log.starting_with(error + "get md5 from alternate url error").size(), refusals + 1) << name;
    }
}

// A stale digest is healed only by the default feed of the very release being installed: another
// release's feed, genuinely signed, would bring in that release's file under this one's name.
TEST_F(SignedDownload, TheDefaultFeedOfAnotherReleaseGivesNoDigest)
{
    server.put("/files/plugin.zip", body);
    struct Case {
        std::string name;
        std::optional<parser::FeedRelease> release;
    };
    for (const auto& [name, release] : std::vector<Case>{
             {"an older release", parser::FeedRelease{"9.9.10", std::nullopt}},
             {"a newer serial being installed", parser::FeedRelease{"9.9.9", 2}},
             {"no release read", std::nullopt},
         }) {
        const std::size_t refusals = log.starting_with(error + "get md5 from alternate url error").size();
        server.put(feed_path(), signed_feed_with("plugin", digests.sha512));

        const auto [record, progress] = run(entry("plugin", std::string(88, 'A')), trust(release));

        EXPECT_FALSE(record.path) << name;
        EXPECT_EQ(log.starting_with(error + "get md5 from alternate url error").size(), refusals + 1) << name;
        EXPECT_TRUE(log.starting_with(info + "plugin get md5 from alternate url").empty()) << name;
    }
}

// The feed's pieces of `content`, `piece_size` bytes each, with the hash of piece `spoilt` (if any)
// another content's.
parser::Pieces pieces_of(const std::string& content, std::uint64_t piece_size, std::optional<std::size_t> spoilt)
{
    test_files::TempDir dir;
    const fs::path file = dir.path() / "content";
    std::ofstream(file, std::ios::binary) << content;
    parser::Pieces pieces{piece_size, {}};
    const download::PieceList list = download::hash_file_pieces(file, piece_size).value();
    for (const auto& hash : list.hashes) {
        pieces.sha256.push_back(download::to_hex(hash));
    }
    if (spoilt) {
        pieces.sha256.at(*spoilt) = std::string(64, '0');
    }
    return pieces;
}

// Under a signature, a file whose every piece verified is the maker's file, and its digest is not
// taken; a piece that never verifies leaves the digest to decide, and so does an unsigned feed.
TEST_F(SignedDownload, EveryPieceVerifiedUnderASignatureStandsForTheDigest)
{
    server.put("/files/plugin.zip", body);
    const std::string another_files = digests_of("another file").sha512;
    const std::string vouched =
        info + "plugin: every piece verified against the signed feed, which vouches for the file";
    struct Case {
        std::string name;
        bool signed_feed;
        std::optional<std::size_t> spoilt_piece;
        std::string sha512;
        bool accepted;
        std::size_t mismatches; // "md5 not match" lines: each time the file was read for its digest and differed
    };
    for (const auto& [name, signed_feed, spoilt_piece, sha512, accepted, mismatches] : std::vector<Case>{
             {"signed, every piece right, another file's digest", true, std::nullopt, another_files, true, 0},
             {"signed, a piece hash wrong, the file's digest", true, 2, digests.sha512, true, 0},
             {"signed, a piece hash wrong, another file's digest", true, 2, another_files, false, 2},
             {"unsigned, every piece right, another file's digest", false, std::nullopt, another_files, false, 2},
         }) {
        const std::size_t vouched_before = log.starting_with(vouched).size();
        const std::size_t mismatches_before = log.starting_with(info + "plugin md5 not match").size();
        auto component = entry("plugin", sha512);
        component.pieces = pieces_of(body, 256, spoilt_piece);
        ASSERT_EQ(component.pieces.sha256.size(), 4u);

        const auto [record, progress] = signed_feed ? run(component, trust()) : run(component);

        EXPECT_EQ(record.path.has_value(), accepted) << name;
        if (record.path) {
            EXPECT_EQ(test_files::read_file(*record.path), body) << name;
        }
        const bool every_piece = signed_feed && !spoilt_piece;
        EXPECT_EQ(log.starting_with(vouched).size(), vouched_before + (every_piece ? 1 : 0)) << name;
        EXPECT_EQ(log.starting_with(info + "plugin md5 not match").size(), mismatches_before + mismatches) << name;
        // Nothing of this case's file is left for the next to resume.
        for (const auto& left : fs::directory_iterator(dir.path())) {
            fs::remove_all(left.path());
        }
    }
}

TEST_F(SignedDownload, AMalformedKeyTakesNoDigestFromTheDefaultFeed)
{
    server.put("/files/plugin.zip", body);
    server.put(feed_path(), signed_feed_with("plugin", digests.sha512));
    const util::SigningKey malformed = util::signing_key_from_setting("c2hvcnQ=");
    ASSERT_FALSE(malformed.has_value());

    const auto [record, progress] =
        run(entry("plugin", std::string(88, 'A')), installer::feed_trust(malformed, "com.vellora.tonemill.converter"));

    EXPECT_FALSE(record.path);
    EXPECT_EQ(log.starting_with(error + "get md5 from alternate url error").size(), 1u);
}

TEST_F(DownloadComponment, AnEmptyDigestFromTheDefaultFeedIsNotTakenOverPlainHttp)
{
    server.put("/files/plugin.zip", body);
    server.put(feed_path(), feed_with("plugin", ""));

    const auto [record, progress] = run(entry("plugin", std::string(32, '0')));

    // The wrong file stays refused: no digest is no check, and http may not go without one.
    EXPECT_FALSE(record.path);
    EXPECT_EQ(log.starting_with(error + "get md5 from alternate url error").size(), 1u);
}

} // namespace

namespace {

// A server that answers every range with the whole file: the download completes through the part
// at byte 0, the others never get their ranges, and yet no record of them may outlive the file.
TEST_F(DownloadComponment, NoResumeRecordOutlivesAVerifiedDownloadWhateverTheServerDidWithRange)
{
    // Past the size that one connection takes alone, so the download is planned in ranges.
    const std::string large = std::string(50 << 20, 'r') + std::string(64 << 10, 'e');
    const Digests large_digests = digests_of(large);
    server.set_fault([&](const httplib::Request&, httplib::Response& response, std::size_t) {
        response.set_header("ETag", "\"v1\"");
        test_server::answer_whole(response, large);
        return true;
    });
    auto component = entry("plugin", large_digests.md5);
    component.size = large.size();

    const auto [record, progress] = run(component);

    ASSERT_TRUE(record.path);
    EXPECT_EQ(test_files::read_file(*record.path), large);
    EXPECT_FALSE(fs::exists(download::resume_state_path(*record.path)));
}

} // namespace
