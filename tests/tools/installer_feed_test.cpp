// installer-feed run as a maker runs it: keys, feeds, and the checks that must catch a changed file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "common/temp_dir.hpp"
#include "parser/config.hpp"
#include "parser/feed_freshness.hpp"
#include "parser/normalize.hpp"
#include "parser/signed_feed.hpp"
#include "support/process.hpp"
#include "util/digest.hpp"
#include "util/signature.hpp"

namespace {

namespace fs = std::filesystem;

// TEST_BIN_DIR comes from the build. The path holds a slash, so the tool is started from that
// folder and is not searched for on PATH.
const std::string tool = std::string(TEST_BIN_DIR) + "/installer-feed";
const fs::path test_key = TEST_SIGNING_KEY;
// The product id that make signs under when no --app-id is given. It is part of what the signature
// covers, so a feed made under another id fails even with the right key.
const std::string app_id = "com.vellora.tonemill.converter";
// The public half of test_key: 32 bytes, which Base64 writes as 44 characters. When the key file
// is replaced this text has to change with it, or each check that expects a valid signature fails.
const std::string test_public_key = "GA3WaJZmo6sOLMEIFd41MlSiVEEO1XH1BoGMcP4Od7c=";

// The result of one run. A code of -1 means that no exit code was obtained, and as no expectation
// asks for -1, such a run shows up as a failure.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

ToolRun installer_feed(const std::vector<std::string>& arguments)
{
    const auto run = support::run_process(tool, arguments);
    // Both a process that gave no result and one that ended without an exit code become the
    // default ToolRun, so callers can compare the code without testing an optional first.
    if (!run || !run->exit_code) {
        return {};
    }
    return {*run->exit_code, run->standard_output, run->standard_error};
}

// Changes the lowest bit of one byte and keeps the file's length, so a size check still passes and
// only the digest can notice. The offset must lie inside the file; a second call with the same
// offset restores it.
void flip_byte(const fs::path& path, std::size_t offset)
{
    std::string content = test_files::read_file(path);
    content[offset] = static_cast<char>(content[offset] ^ 0x01);
    test_files::write_file(path, content);
}

class InstallerFeed : public testing::Test {
protected:
    // Also called by hand inside a test, to put both files back to their first content between
    // cases.
    void SetUp() override
    {
        // The archive has 200000 + 7 = 200007 bytes, a number that the case of the shorter archive
        // expects in its message.
        test_files::write_file(archive, std::string(200000, 'p') + "product");
        test_files::write_file(component, "effects archive");
    }

    // The feed for the archive and one component, signed with `key` when it is given.
    ToolRun make(const std::vector<std::string>& extra = {"--key", test_key.string()})
    {
        // The component is given as role, version, file and address, in that order; the archive's
        // address is left for the tool to derive from its place below the feed's folder.
        std::vector<std::string> arguments{
            "make",        "--version",  "1.2.0", "--archive",        archive.string(),
            "--component", "effects",    "1.0.0", component.string(), "/files/components/effects.zip",
            "--output",    feed.string()};
        // A caller that passes its own options replaces the default, the key included: it must
        // repeat --key to get a signed feed, and an empty list gives an unsigned one.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return installer_feed(arguments);
    }

    // Checks the feed against the files on disk at the time of the call, so a test can change a
    // file after make and see the result here.
    ToolRun verify(const std::string& public_key = test_public_key)
    {
        return installer_feed({"verify", "--public-key", public_key, feed.string()});
    }

    // Members are initialized in the order of their declaration, and the paths below are built
    // from this one, so it has to stay first.
    test_files::TempDir dir;
    const fs::path product = dir.path() / "product";
    const fs::path archive = product / "files" / "app-1.2.0.7z";
    const fs::path component = product / "files" / "components" / "effects.zip";
    const fs::path feed = product / "latest-mac.yml";
};

TEST_F(InstallerFeed, KeygenMakeAndVerifyRoundTripAndOneChangedByteFailsTheCheck)
{
    const fs::path keys = dir.path() / "keys";
    const ToolRun keygen = installer_feed({"keygen", keys.string()});
    ASSERT_EQ(keygen.code, 0) << keygen.err;
    // The only output is the public key and a newline: 32 bytes give 11 Base64 groups of 4
    // characters, 44 in all, and the newline makes 45.
    ASSERT_EQ(keygen.out.size(), 45u) << keygen.out;
    const std::string public_key = keygen.out.substr(0, 44);
    struct stat status{};
    ASSERT_EQ(::stat((keys / "signing-key.pem").c_str(), &status), 0);
    // The mask drops the file type from st_mode and leaves the permission bits: the key is for its
    // owner alone, and so is its folder below.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(keys.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    ASSERT_EQ(make({"--key", (keys / "signing-key.pem").string()}).code, 0);
    const ToolRun verified = verify(public_key);
    ASSERT_EQ(verified.code, 0) << verified.err;
    // The order of the lines is part of the expectation: the signature comes first, then the
    // archive as files[0], then the component with its role.
    EXPECT_EQ(verified.out, "ok signature of " + feed.string() + " for " + app_id + "\nok files[0] " +
                                archive.string() + "\nok componments[0] (effects) " + component.string() + "\n");

    // Offset 100000 is in the middle of the 200007 bytes, so the length stays right and the whole
    // content has to be hashed to find the change.
    flip_byte(archive, 100000);
    const ToolRun changed = verify(public_key);
    EXPECT_EQ(changed.code, 1);
    EXPECT_TRUE(changed.err.starts_with("installer-feed: files[0]: " + archive.string() + " has the digest "))
        << changed.err;
    // The signature still holds, since the feed itself was not touched. The run stops at files[0],
    // so the component that follows gets no line.
    EXPECT_EQ(changed.out, "ok signature of " + feed.string() + " for " + app_id + "\n");
}

TEST_F(InstallerFeed, TheInstallerReadsTheSignedFeedItWritesWithASha512ForEveryFile)
{
    ASSERT_EQ(make().code, 0);
    const std::string text = test_files::read_file(feed);
    const auto signed_feed = parser::split_signed_feed(text);
    const auto key = util::PublicKey::from_base64(test_public_key).value();
    // Checks the signature through the library and not through the tool's own verify, so the two
    // sides cannot agree on a mistake of the command alone.
    EXPECT_TRUE(key.verify_feed(app_id, signed_feed.document, signed_feed.signature));
    // The signature cannot cover itself, so the part that is signed must come without the
    // signature key.
    EXPECT_EQ(signed_feed.document.find("signature"), std::string_view::npos);
    const auto parsed = parser::parse_config(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The address passed here is the one the feed is taken to come from; the relative addresses in
    // the feed are resolved against its folder.
    const auto config = parser::normalize_config(*parsed, "https://feed.test/mac/latest-mac.yml", "");
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_EQ(config->componments.size(), 2u);
    // The product archive becomes an ordinary entry with the role installer and stands after the
    // component, although make was given the archive first.
    const std::vector<std::tuple<std::string, std::string, fs::path>> expected{
        {"effects", "https://feed.test/mac/files/components/effects.zip", component},
        {"installer", "https://feed.test/mac/files/app-1.2.0.7z", archive},
    };
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto& entry = config->componments[index];
        const auto& [role, url, file] = expected[index];
        EXPECT_EQ(entry.role, role);
        EXPECT_EQ(entry.url, url);
        EXPECT_EQ(entry.size, fs::file_size(file));
        const auto digests = util::calc_digests(file, true, true).value();
        // Despite its name, the md5 field carries the SHA-512 digest for these entries, in the
        // same text form the feed uses.
        EXPECT_EQ(entry.md5, util::encode_digest(digests.sha512, true)) << role;
    }
    EXPECT_EQ(config->version, "1.2.0");
    // A component keeps the version given with --component and does not take over the product's
    // 1.2.0.
    EXPECT_EQ(config->componments[0].version, "1.0.0");
}

TEST_F(InstallerFeed, VerifyNamesTheFirstEntryThatDoesNotHold)
{
    ASSERT_EQ(make().code, 0);
    const std::string signed_feed = test_files::read_file(feed);
    // Taken before any case changes the component, because it is the text that has to be found in
    // the saved feed later.
    const std::string component_digest = util::calc_sha512(component, true).value();
    struct Case {
        std::string name;
        // An ASSERT inside one of these functions leaves only that function, not the test; the
        // loop then still runs verify and reports the case by name.
        std::function<void()> change;
        std::string public_key;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a changed component", [&] { flip_byte(component, 3); }, test_public_key,
         "componments[0] (effects): " + component.string() + " has the digest "},
        {"a component replaced with its digest but not re-signed",
         [&] {
             // The new text has 15 bytes like the old one, so the size in the feed stays true and
             // only the digest needs to be replaced.
             test_files::write_file(component, "other effects!!");
             std::string text = signed_feed;
             // A SHA-512 digest has 64 bytes, and 22 Base64 groups of 4 characters make 88. File
             // and feed agree again after this, so the signature alone can reveal the swap.
             text.replace(text.find(component_digest), 88, util::calc_sha512(component, true).value());
             test_files::write_file(feed, text);
         },
         test_public_key, feed.string() + ": the feed's signature does not match the feed, the product " + app_id},
        {"a feed signed for another product",
         [&] { ASSERT_EQ(make({"--key", test_key.string(), "--app-id", "com.vellora.other"}).code, 0); },
         test_public_key, feed.string() + ": the feed's signature does not match the feed, the product " + app_id},
        {"a missing archive", [&] { fs::remove(archive); }, test_public_key,
         "files[0]: " + archive.string() + ": no such file"},
        {"a shorter archive", [&] { test_files::write_file(archive, "short"); }, test_public_key,
         "files[0]: " + archive.string() + " has 5 bytes, the feed says 200007"},
        {"another key", [] {}, "CkcgJzG2vE96xS7BwWZA2sTszCpRexEIMpwLj22n+TM=",
         feed.string() + ": the feed's signature does not match the feed, the product " + app_id},
        {"a malformed key", [] {}, "c2hvcnQ=", "the public key has 5 bytes; an Ed25519 public key has 32"},
        {"an unsigned feed", [&] { ASSERT_EQ(make({}).code, 0); }, test_public_key,
         feed.string() + ": the feed is not signed"},
    };
    for (const auto& [name, change, public_key, message] : cases) {
        // The order matters: first the files and the signed feed are restored, then the case makes
        // its change, which may overwrite the feed. Without this each case would inherit the
        // damage of the one before.
        SetUp();
        test_files::write_file(feed, signed_feed);
        change();
        const ToolRun run = verify(public_key);
        EXPECT_EQ(run.code, 1) << name;
        EXPECT_TRUE(run.err.starts_with("installer-feed: " + message)) << name << ": " << run.err;
    }
}

TEST_F(InstallerFeed, AbsoluteUrlsAreCheckedUnderTheAddressTheFeedIsPublishedAt)
{
    const std::string cdn = "https://cdn.example.test/releases/";
    // With an absolute address the feed no longer says by itself where the archive lies on disk,
    // so verify needs to know where the feed is published.
    ASSERT_EQ(make({"--archive-url", cdn + "files/app-1.2.0.7z", "--key", test_key.string()}).code, 0);

    const ToolRun without = verify();
    EXPECT_EQ(without.code, 1);
    EXPECT_TRUE(without.err.starts_with("installer-feed: files[0]: " + cdn +
                                        "files/app-1.2.0.7z is not under the "
                                        "feed's address"))
        << without.err;

    const ToolRun with = installer_feed(
        {"verify", "--public-key", test_public_key, "--base-url", cdn + "latest-mac.yml", feed.string()});
    EXPECT_EQ(with.code, 0) << with.err;
}

// What a signed feed promises over time: a serial that only grows and an expiry, both signed.
TEST_F(InstallerFeed, SignedFeedsCarryAGrowingSerialAndAnExpiryThatRefreshRenews)
{
    const fs::path previous = dir.path() / "previous.yml";
    ASSERT_EQ(make({"--no-tree", "--key", test_key.string(), "--serial", "100", "--expires-in", "30"}).code, 0);
    // The loop below writes over the feed in the cases that succeed, so the comparison needs a
    // copy that keeps serial 100.
    fs::copy_file(feed, previous);
    // Reads serial and expiry from the signed part only, which is the part that verify vouches
    // for.
    const auto freshness_of = [](const fs::path& file) {
        const std::string text = test_files::read_file(file);
        return parser::read_freshness(parser::split_signed_feed(text).document);
    };
    ASSERT_EQ(freshness_of(feed).value().serial, 100u);

    struct Case {
        std::string name;
        std::vector<std::string> options;
        int code;
        std::string err; // how standard error starts
    };
    // A serial must be strictly above the previous one, so 100 after 100 is refused. Refused
    // releases exit with 1 and wrong options with 2. Without --serial the signing time in seconds
    // is used, which is far above 100.
    for (const auto& [name, options, code, err] : std::vector<Case>{
             {"the same serial as the previous feed",
              {"--serial", "100", "--previous-feed", previous.string()},
              1,
              "installer-feed: the serial 100 is not above " + previous.string() + "'s 100"},
             {"a lower one",
              {"--serial", "99", "--previous-feed", previous.string()},
              1,
              "installer-feed: the serial 99"},
             {"a higher one", {"--serial", "101", "--previous-feed", previous.string()}, 0, ""},
             {"the signing time, above it", {"--previous-feed", previous.string()}, 0, ""},
             {"a serial that is no number", {"--serial", "1e3"}, 2, "installer-feed: --serial takes a whole number"},
             {"days that are no number", {"--expires-in", "-1"}, 2, "installer-feed: --expires-in takes a whole"},
         }) {
        std::vector<std::string> arguments{"--no-tree", "--key", test_key.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ToolRun run = make(arguments);
        EXPECT_EQ(run.code, code) << name << ": " << run.err;
        // The rows that succeed give an empty text, which every string starts with, so their
        // standard error is not checked.
        EXPECT_TRUE(run.err.starts_with(err)) << name << ": " << run.err;
    }

    // Made 80 days ago for 90 days: verify warns, refresh renews it under a higher serial.
    const auto eighty_days_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch() - std::chrono::days(80))
                                     .count();
    // Goes through env because the signing time is taken from SOURCE_DATE_EPOCH, and the
    // installer_feed helper has no way to set a variable.
    const auto made =
        support::run_process("/usr/bin/env", {"SOURCE_DATE_EPOCH=" + std::to_string(eighty_days_ago), tool, "make",
                                              "--version", "1.2.0", "--archive", archive.string(), "--no-tree", "--key",
                                              test_key.string(), "--output", feed.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    const auto before = freshness_of(feed).value();
    EXPECT_EQ(before.serial, static_cast<std::uint64_t>(eighty_days_ago));
    EXPECT_TRUE(made->standard_output.ends_with("serial " + std::to_string(eighty_days_ago) + ", expires " +
                                                parser::format_utc(before.expires) + "\n"))
        << made->standard_output;
    const ToolRun soon = verify();
    EXPECT_EQ(soon.code, 0) << soon.err;
    // Of the 90 days 80 have passed, so 10 are left, which is inside the 14 days of warning. The
    // feed is still valid, hence the exit code 0.
    EXPECT_EQ(soon.err, "installer-feed: warning: " + feed.string() + " expires at " +
                            parser::format_utc(before.expires) + ", within 14 days: run refresh\n");

    // The copy is made while the temporary text still exists, and it has to be taken before
    // refresh rewrites the file.
    const std::string document_before(parser::split_signed_feed(test_files::read_file(feed)).document);
    const ToolRun refreshed = installer_feed({"refresh", feed.string(), "--key", test_key.string()});
    ASSERT_EQ(refreshed.code, 0) << refreshed.err;
    const auto after = freshness_of(feed).value();
    EXPECT_GT(after.serial, before.serial);
    // The old expiry is 10 days from now and the new one 90, a gap of 80 days; asking for more
    // than 79 leaves a day of room.
    EXPECT_GT(after.expires, before.expires + std::chrono::days(79));
    const ToolRun renewed = verify();
    EXPECT_EQ(renewed.code, 0) << renewed.err;
    EXPECT_EQ(renewed.err, "");
    // Only the two keys changed: the release is the same.
    const std::string document_after(parser::split_signed_feed(test_files::read_file(feed)).document);
    // Cuts away all that stands before the first "version:", which relies on serial and expiry
    // being written ahead of it. If the word were missing, substr would throw.
    const auto without_freshness = [](std::string text) { return text.substr(text.find("version:")); };
    EXPECT_EQ(without_freshness(document_after), without_freshness(document_before));

    // A feed edited by hand is not signed again.
    std::string edited = test_files::read_file(feed);
    // The text "version: 1.2.0" has 14 characters, and the new one is as long, so nothing but the
    // version changes.
    edited.replace(edited.find("version: 1.2.0"), 14, "version: 9.9.9");
    test_files::write_file(feed, edited);
    const ToolRun refused = installer_feed({"refresh", feed.string(), "--key", test_key.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("installer-feed: " + feed.string() + ": the feed's signature does not match"))
        << refused.err;
    // A refused refresh must leave the file byte for byte as it was, without a half-written or
    // newly signed feed.
    EXPECT_EQ(test_files::read_file(feed), edited);
}

TEST_F(InstallerFeed, MistakesGetClearErrorsAndWriteNothing)
{
    const fs::path keys = dir.path() / "keys";
    // The first keygen has to succeed, because the first case below runs it again on the same
    // folder and expects a refusal.
    ASSERT_EQ(installer_feed({"keygen", keys.string()}).code, 0);
    const std::string key_text = test_files::read_file(keys / "signing-key.pem");
    const fs::path ec_key = dir.path() / "ec.pem";
    ASSERT_EQ(support::run_process("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                               "-out", ec_key.string()})
                  ->exit_code,
              0);
    // With wider permissions the key would be refused for its mode, and the message about its kind
    // would never be reached.
    ASSERT_EQ(::chmod(ec_key.c_str(), 0600), 0);
    const fs::path shared_key = dir.path() / "shared.pem";
    fs::copy_file(test_key, shared_key);
    // A copy of the valid test key, so that the mode 644 is the only thing wrong with it.
    ASSERT_EQ(::chmod(shared_key.c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string message;
    };
    const std::string missing = (product / "missing.7z").string();
    // Mistakes in the command line exit with 2, and problems with files or keys with 1. The verify
    // case expects that there is no feed, so it also depends on the make cases before it having
    // written none.
    for (const auto& [arguments, code, message] : std::vector<Case>{
             {{"keygen", keys.string()},
              1,
              (keys / "signing-key.pem").string() + " exists already; keygen never replaces a key"},
             {{"make", "--version", "1", "--archive", missing, "--output", feed.string()},
              1,
              missing + ": no such file"},
             {{"make", "--version", "1", "--archive", archive.string(), "--output", feed.string(), "--key",
               ec_key.string()},
              1,
              ec_key.string() + " holds a key of the kind EC; releases are signed with an Ed25519 key"},
             {{"make", "--version", "1", "--archive", archive.string(), "--output", feed.string(), "--key",
               shared_key.string()},
              1,
              shared_key.string() + " may be read by others (mode 644); a signing key must be its owner's alone"},
             {{"make", "--version", "1", "--archive", archive.string(), "--output",
               (component.parent_path() / "elsewhere.yml").string()},
              1,
              archive.string() + " is not in the feed's folder; give --archive-url"},
             {{"make", "--version", "1", "--archive", archive.string(), "--output", feed.string(), "--component",
               "installer", "1", component.string(), "x.zip"},
              2,
              "the role \"installer\" is the product archive's; give the component another"},
             {{"make", "--archive", archive.string()}, 2, "make needs --version and --archive"},
             {{"verify", "--public-key", test_public_key, feed.string()}, 1, feed.string() + ": no such file"},
             {{"sign"}, 2, "unknown command sign"},
         }) {
        const ToolRun run = installer_feed(arguments);
        EXPECT_EQ(run.code, code) << message;
        EXPECT_TRUE(run.err.starts_with("installer-feed: " + message)) << run.err;
    }
    EXPECT_FALSE(fs::exists(feed));
    // The second keygen must not have touched the key that was there.
    EXPECT_EQ(test_files::read_file(keys / "signing-key.pem"), key_text);
}

// What an installer checks before downloading: the unpacked size from the archive's listing, and
// the processors and system version the maker names.
TEST_F(InstallerFeed, MakeWritesWhatTheMachineMustOffer)
{
    const fs::path bundle = dir.path() / "bundle" / "Tonemill.app" / "Contents";
    // This file and the next have 1000 + 234 = 1234 bytes, the unpacked size expected from the
    // feed.
    test_files::write_file(bundle / "MacOS" / "tonemill", std::string(1000, 'x'));
    test_files::write_file(bundle / "Info.plist", std::string(234, 'y'));
    // The file from SetUp is no 7z archive, and 7-Zip's command "a" would try to add to it instead
    // of starting a new one.
    fs::remove(archive);
    const auto packed =
        support::run_process("7zz", {"a", "-bd", archive.string(), (dir.path() / "bundle" / "Tonemill.app").string()});
    ASSERT_TRUE(packed && packed->exit_code == 0);

    // No --key is given: parse_config reads an unsigned feed as well, and the signature plays no
    // part in these fields.
    const ToolRun made = make({"--no-tree", "--arch", "arm64", "--arch", "x86_64", "--minimum-system-version", "11.0"});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const auto config = parser::parse_config(test_files::read_file(feed));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->unpacked_size, 1234U);
    // A repeated --arch adds to the list, in the order given.
    EXPECT_EQ(config->architectures, (std::vector<std::string>{"arm64", "x86_64"}));
    EXPECT_EQ(config->minimum_system_version, "11.0");

    // An archive 7-Zip cannot list still makes a feed, without the size, and the maker is told.
    test_files::write_file(archive, "not an archive");
    const ToolRun unlisted = make({"--no-tree"});
    ASSERT_EQ(unlisted.code, 0) << unlisted.err;
    EXPECT_TRUE(unlisted.err.starts_with("installer-feed: the feed gives no unpacked size: ")) << unlisted.err;
    const auto without = parser::parse_config(test_files::read_file(feed));
    ASSERT_TRUE(without) << without.error().message();
    // 0 stands for a size that the feed does not give, so a reader must not take it for an empty
    // product.
    EXPECT_EQ(without->unpacked_size, 0U);
    EXPECT_TRUE(without->architectures.empty());
}

} // namespace
