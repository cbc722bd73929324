/*
 * Checks feed signatures and the key files behind them from both ends: publish::PrivateKey signs,
 * loads and saves, and util::PublicKey verifies. The fixed test key signs app_id and feed, then
 * the tests change one input at a time or compare with what openssl makes. Failures are compared
 * by their whole message, so rewording an error in the signing or verifying code means changing
 * the expected text here too. The openssl and base64 programs must be available.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/temp_dir.hpp"
#include "support/process.hpp"
#include "tools/private_key.hpp"
#include "util/base64.hpp"
#include "util/signature.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path test_key_file = TEST_SIGNING_KEY;
// This must be the public half of the key in TEST_SIGNING_KEY, since the tests verify with it what
// that key signed; change the two together.
const std::string test_public_key = "GA3WaJZmo6sOLMEIFd41MlSiVEEO1XH1BoGMcP4Od7c=";
const std::string other_public_key = "CkcgJzG2vE96xS7BwWZA2sTszCpRexEIMpwLj22n+TM=";

const std::string app_id = "com.vellora.tonemill.converter";
const std::string feed = "version: 1.2.0\nfiles: []\ncomponments: []\n";

util::PublicKey key_of(const std::string& text)
{
    return util::PublicKey::from_base64(text).value();
}

publish::PrivateKey test_key()
{
    return publish::PrivateKey::load(TEST_SIGNING_KEY).value();
}

TEST(Signature, AFeedSignatureIsWhatOpensslSignsOverThePurposeTheProductAndTheFeed)
{
    test_files::TempDir sandbox;
    const fs::path message = sandbox / "message";
    // The length 35 counts 34 visible characters and the NUL after them; without it the string
    // would end before the NUL. A second NUL closes the product name, so that the name and the
    // feed cannot run into each other and give the same bytes for a different split.
    test_files::write_file(message, std::string("online-installer feed signature v1\0", 35) + app_id + '\0' + feed);
    // With no placeholder after the script, $0 is the key file and $1 the message file. The -w0
    // option keeps base64 from adding line breaks, so the output can be compared and verified as
    // it stands.
    const auto signed_by_openssl =
        support::run_process("sh", {"-c", "openssl pkeyutl -sign -rawin -inkey \"$0\" -in \"$1\" | base64 -w0",
                                    TEST_SIGNING_KEY, message.string()});
    ASSERT_TRUE(signed_by_openssl && signed_by_openssl->exit_code == 0);
    // Ed25519 signatures are deterministic, so ours must be the very one openssl made.
    EXPECT_EQ(test_key().sign_feed(app_id, feed).value(), signed_by_openssl->standard_output);
    EXPECT_TRUE(key_of(test_public_key).verify_feed(app_id, feed, signed_by_openssl->standard_output).has_value());
}

TEST(Signature, AFeedSignatureHoldsForNoOtherProductPurposeKeyOrByte)
{
    const std::string signature = test_key().sign_feed(app_id, feed).value();
    std::string flipped_signature = util::decode_base64(signature).value();
    // Flipping one bit keeps the signature at 64 bytes, so it passes the Base64 and length checks
    // and fails only at the match.
    flipped_signature[10] ^= 0x01;
    // A well-formed signature of the same key, over another message.
    const std::string other_message = test_key().sign_feed("", "").value();
    struct Case {
        std::string name;
        std::string key;
        std::string app_id;
        std::string feed;
        std::string signature;
        std::string message;
    };
    const std::string no_match = "the feed's signature does not match the feed, the product ";
    // A 64-byte signature takes 88 Base64 characters, so dropping one leaves 87, which is no
    // multiple of 4. The 63 bytes decode well and fail on length instead. The mismatch text names
    // the product passed to verify_feed, not the one that was signed.
    for (const auto& [name, key, product, text, signed_text, message] : std::vector<Case>{
             {"another key", other_public_key, app_id, feed, signature, no_match + app_id + " and the key"},
             {"another product", test_public_key, "com.vellora.other", feed, signature,
              no_match + "com.vellora.other and the key"},
             {"one byte more", test_public_key, app_id, feed + " ", signature, no_match + app_id + " and the key"},
             {"an older version", test_public_key, app_id, "version: 1.1.0\nfiles: []\ncomponments: []\n", signature,
              no_match + app_id + " and the key"},
             {"another message's", test_public_key, app_id, feed, other_message, no_match + app_id + " and the key"},
             {"one bit of the signature", test_public_key, app_id, feed, util::encode_base64(flipped_signature),
              no_match + app_id + " and the key"},
             {"none", test_public_key, app_id, feed, "", "the feed is not signed"},
             {"not Base64", test_public_key, app_id, feed, signature.substr(1),
              "the feed's signature is not Base64: 87 characters are no Base64: the length must be a multiple of 4"},
             {"too short", test_public_key, app_id, feed, util::encode_base64(std::string(63, 'x')),
              "the feed's signature has 63 bytes; an Ed25519 signature has 64"},
         }) {
        const auto verified = key_of(key).verify_feed(product, text, signed_text);
        ASSERT_FALSE(verified.has_value()) << name;
        EXPECT_EQ(verified.error().message(), message) << name;
    }
    EXPECT_TRUE(key_of(test_public_key).verify_feed(app_id, feed, signature).has_value());
}

TEST(Signature, APublicKeyIsBase64OfExactly32Bytes)
{
    EXPECT_EQ(key_of(test_public_key).to_base64(), test_public_key);
    // 31, 32 and 33 bytes all encode to 44 characters, so the text's length cannot tell them apart
    // and the decoded bytes must be counted. Empty text decodes to 0 bytes and fails that same
    // count, while the added space makes 45 characters and fails as Base64.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {util::encode_base64(std::string(31, 'k')), "the public key has 31 bytes; an Ed25519 public key has 32"},
             {util::encode_base64(std::string(33, 'k')), "the public key has 33 bytes; an Ed25519 public key has 32"},
             {"", "the public key has 0 bytes; an Ed25519 public key has 32"},
             {test_public_key + " ",
              "the public key is not Base64: 45 characters are no Base64: the length must be a "
              "multiple of 4"},
         }) {
        const auto key = util::PublicKey::from_base64(text);
        ASSERT_FALSE(key.has_value()) << text;
        EXPECT_EQ(key.error().message(), message);
    }
}

TEST(Signature, AnEmptySettingIsNoKeyAndAMalformedOneIsAnError)
{
    // The outer result tells whether the setting could be read, the inner optional whether it
    // holds a key; an empty setting succeeds with no key.
    const auto none = util::signing_key_from_setting("");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    const auto key = util::signing_key_from_setting(test_public_key);
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ((*key)->to_base64(), test_public_key);

    // Dropping four characters removes one whole Base64 group, 3 bytes, so the rest still decodes
    // and 32 - 3 = 29 bytes reach the length check.
    const auto malformed = util::signing_key_from_setting(test_public_key.substr(4));
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().message(),
              "The signing key built into this installer is malformed (the public key has 29 bytes; an Ed25519 "
              "public key has 32); it cannot install anything");
}

TEST(Signature, AGeneratedKeyIsSavedForItsOwnerOnlyAndNeverOverwritten)
{
    test_files::TempDir sandbox;
    const auto key = publish::PrivateKey::generate().value();
    const fs::path file = sandbox / "key.pem";
    ASSERT_TRUE(key.save(file).has_value());

    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const auto loaded = publish::PrivateKey::load(file).value();
    const auto signature = loaded.sign_feed(app_id, feed).value();
    // The key still in memory verifies what the reloaded one signed, which shows that the file
    // holds the same key.
    EXPECT_TRUE(key.public_key()->verify_feed(app_id, feed, signature).has_value());

    const std::string before = test_files::read_file(file);
    const auto again = publish::PrivateKey::generate()->save(file);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "cannot create " + file.string() + ": File exists");
    EXPECT_EQ(test_files::read_file(file), before);
}

TEST(Signature, AKeyFileOfAnotherKindIsRefusedByName)
{
    test_files::TempDir sandbox;
    const fs::path ec = sandbox / "ec.pem";
    const fs::path public_only = sandbox / "public.pem";
    const fs::path text = sandbox / "text.pem";
    ASSERT_EQ(support::run_process("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                               "-out", ec.string()})
                  ->exit_code,
              0);
    ASSERT_EQ(support::run_process("openssl",
                                   {"pkey", "-in", test_key_file.string(), "-pubout", "-out", public_only.string()})
                  ->exit_code,
              0);
    test_files::write_file(text, "not a key\n");
    // Owner-only modes let load get past its permission check, so that each refusal is about the
    // content.
    for (const auto& path : {ec, public_only, text}) {
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    for (const auto& [path, message] : std::vector<std::pair<fs::path, std::string>>{
             {ec, ec.string() + " holds a key of the kind EC; releases are signed with an Ed25519 key"},
             {public_only, public_only.string() + " holds a public key; signing needs the private key file that "
                                                  "keygen wrote"},
             {text, text.string() + " holds no PEM private key"},
             {sandbox / "missing.pem",
              "cannot read the key file " + (sandbox / "missing.pem").string() + ": No such file or directory"},
         }) {
        const auto key = publish::PrivateKey::load(path);
        ASSERT_FALSE(key.has_value()) << path;
        EXPECT_EQ(key.error().message(), message);
    }
}

TEST(Signature, AKeyFileOthersMayReadIsRefused)
{
    test_files::TempDir sandbox;
    for (const mode_t mode : {0640, 0604, 0644, 0660}) {
        const fs::path copy = sandbox / fmt::format("key-{:o}.pem", mode);
        fs::copy_file(test_key_file, copy);
        ASSERT_EQ(::chmod(copy.c_str(), mode), 0);
        const auto key = publish::PrivateKey::load(copy);
        ASSERT_FALSE(key.has_value()) << mode;
        EXPECT_EQ(
            key.error().message(),
            fmt::format("{} may be read by others (mode {:o}); a signing key must be its owner's alone: chmod 600 "
                        "it, and make a new key if others could have read it",
                        copy.string(), mode));
    }
    // The same key loads from its own file, so the copies fail on their mode alone; the file must
    // therefore be kept unreadable to group and others.
    EXPECT_TRUE(publish::PrivateKey::load(test_key_file).has_value());
}

} // namespace
