#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/temp_dir.hpp"
#include "support/process.hpp"
#include "util/base64.hpp"
#include "util/signature.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path test_key_file = fs::path(TEST_FIXTURES_DIR) / "sign" / "test-only-signing-key.pem";
const std::string test_public_key = "GA3WaJZmo6sOLMEIFd41MlSiVEEO1XH1BoGMcP4Od7c=";
const std::string other_public_key = "CkcgJzG2vE96xS7BwWZA2sTszCpRexEIMpwLj22n+TM=";

// SHA-512 of "abc", and its signature made with the test key by
// `openssl pkeyutl -sign -rawin -inkey test-only-signing-key.pem -in abc.sha512 | base64 -w0`.
const std::string abc_sha512 =
    util::decode_base64("3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==")
        .value();
const std::string abc_signature =
    "Gbk7VH10dNTk7XrEthVGkGzgb8xnVyMinRnKgmHZI/FaZaFFNK/lTIk9zxkHteFySWikw5WtLEpvSFt4pr0fDQ==";

util::PublicKey key_of(const std::string& text)
{
    return util::PublicKey::from_base64(text).value();
}

TEST(Signature, VerifiesWhatOpensslSigned)
{
    EXPECT_TRUE(key_of(test_public_key).verify(abc_sha512, abc_signature).has_value());
}

TEST(Signature, RefusesEverySignatureThatIsNotTheKeysOverThisDigest)
{
    std::string flipped_signature = util::decode_base64(abc_signature).value();
    flipped_signature[10] ^= 0x01;
    std::string other_digest = abc_sha512;
    other_digest[63] ^= 0x80;
    struct Case {
        std::string name;
        std::string key;
        std::string digest;
        std::string signature;
        std::string message;
    };
    const std::string no_match = "the signature does not match the file and the key";
    for (const auto& [name, key, digest, signature, message] : std::vector<Case>{
             {"another key", other_public_key, abc_sha512, abc_signature, no_match},
             {"another digest", test_public_key, other_digest, abc_signature, no_match},
             {"one bit of the signature", test_public_key, abc_sha512, util::encode_base64(flipped_signature),
              no_match},
             {"none", test_public_key, abc_sha512, "", "the feed gives no signature"},
             {"not Base64", test_public_key, abc_sha512, abc_signature.substr(1),
              "the signature is not Base64: 87 characters are no Base64: the length must be a multiple of 4"},
             {"too short", test_public_key, abc_sha512, util::encode_base64(std::string(63, 'x')),
              "the signature has 63 bytes; an Ed25519 signature has 64"},
             {"a digest that is not SHA-512", test_public_key, abc_sha512.substr(0, 32), abc_signature,
              "a SHA-512 digest has 64 bytes, not 32"},
         }) {
        const auto verified = key_of(key).verify(digest, signature);
        ASSERT_FALSE(verified.has_value()) << name;
        EXPECT_EQ(verified.error().message(), message) << name;
    }
}

TEST(Signature, APublicKeyIsBase64OfExactly32Bytes)
{
    EXPECT_EQ(key_of(test_public_key).to_base64(), test_public_key);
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
    const auto none = util::signing_key_from_setting("");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    const auto key = util::signing_key_from_setting(test_public_key);
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ((*key)->to_base64(), test_public_key);

    const auto malformed = util::signing_key_from_setting(test_public_key.substr(4));
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().message(),
              "The signing key built into this installer is malformed (the public key has 29 bytes; an Ed25519 "
              "public key has 32); it cannot install anything");
}

TEST(Signature, TheTestKeyFileSignsAsOpensslDoes)
{
    const auto key = util::PrivateKey::load(test_key_file);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->public_key()->to_base64(), test_public_key);
    // Ed25519 signatures are deterministic, so ours must be the very one openssl made.
    EXPECT_EQ(key->sign(abc_sha512), abc_signature);
}

TEST(Signature, AGeneratedKeyIsSavedForItsOwnerOnlyAndNeverOverwritten)
{
    test_files::TempDir sandbox;
    const auto key = util::PrivateKey::generate().value();
    const fs::path file = sandbox / "key.pem";
    ASSERT_TRUE(key.save(file).has_value());

    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const auto loaded = util::PrivateKey::load(file).value();
    const auto signature = loaded.sign(abc_sha512).value();
    EXPECT_TRUE(key.public_key()->verify(abc_sha512, signature).has_value());

    const std::string before = test_files::read_file(file);
    const auto again = util::PrivateKey::generate()->save(file);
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
    for (const auto& [path, message] : std::vector<std::pair<fs::path, std::string>>{
             {ec, ec.string() + " holds a key of the kind EC; releases are signed with an Ed25519 key"},
             {public_only, public_only.string() + " holds a public key; signing needs the private key file that "
                                                  "keygen wrote"},
             {text, text.string() + " holds no PEM private key"},
             {sandbox / "missing.pem",
              "cannot read the key file " + (sandbox / "missing.pem").string() + ": No such file or directory"},
         }) {
        const auto key = util::PrivateKey::load(path);
        ASSERT_FALSE(key.has_value()) << path;
        EXPECT_EQ(key.error().message(), message);
    }
}

} // namespace
