/*
 * Makes, loads, stores and uses an Ed25519 signing key through OpenSSL. A PrivateKey comes from
 * generate or from load, which refuses files open to group or others and keys of another kind;
 * save writes PEM that load can read back. public_key and sign_feed both work from the held key
 * and return base64-based results. OpenSSL objects are held in owning handles, so early returns
 * release them, and failures come back as support::Result with a message.
 */
#include "tools/private_key.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "support/file_descriptor.hpp"
#include "support/file_write.hpp"
#include "util/base64.hpp"

namespace publish {
namespace {

// Ed25519 fixes both sizes, in bytes: the raw public key and the signature.
constexpr std::size_t key_size = 32;
constexpr std::size_t signature_size = 64;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

std::string kind_of(const EVP_PKEY* key)
{
    const char* name = EVP_PKEY_get0_type_name(key);
    return name ? name : "unknown";
}

} // namespace

support::Result<PrivateKey> PrivateKey::generate()
{
    KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    // The order is required: keygen works only on an initialised context. On success it allocates
    // the key, and the handle below becomes its owner.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
        return support::fail("cannot make an Ed25519 key");
    }
    return PrivateKey(util::KeyHandle(key));
}

support::Result<PrivateKey> PrivateKey::load(const std::filesystem::path& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) {
        return support::fail("cannot read the key file {}: {}", path.string(), std::system_category().message(errno));
    }
    // A key others could read may have been copied; signing with it would vouch for their releases.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // The mask drops the file type bits, so a regular file with mode 0100644 is shown as 644.
        return support::fail(
            "{} may be read by others (mode {:o}); a signing key must be its owner's alone: "
            "chmod 600 it, and make a new key if others could have read it",
            path.string(), status.st_mode & 0777);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return support::fail("cannot read the key file {}: {}", path.string(), std::system_category().message(errno));
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The BIO reads from the string's own buffer without copying it, so `text` must outlive `bio`;
    // the order of declaration ensures that.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    util::KeyHandle key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        // Looked for only once parsing has failed, to give a clearer message to someone who passed
        // the public half by mistake.
        if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
            return support::fail("{} holds a public key; signing needs the private key file that keygen wrote",
                                 path.string());
        }
        return support::fail("{} holds no PEM private key", path.string());
    }
    // The PEM reader accepts other kinds too, such as RSA, so the kind has to be checked
    // separately.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        return support::fail("{} holds a key of the kind {}; releases are signed with an Ed25519 key", path.string(),
                             kind_of(key.get()));
    }
    return PrivateKey(std::move(key));
}

support::Result<void> PrivateKey::save(const std::filesystem::path& path) const
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the PEM is unencrypted and the file mode is what
    // protects it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return support::fail("cannot write the key as PEM");
    }
    char* data = nullptr;
    // `data` points into the BIO's memory and is not a copy; `bio` has to live until the write is
    // done.
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Created with its final mode, so the key is never readable by others, not even for a moment.
    const support::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // O_EXCL makes the open fail when the path already exists, so saving never overwrites an
    // earlier key.
    if (!file.valid()) {
        return support::fail("cannot create {}: {}", path.string(), std::system_category().message(errno));
    }
    if (const int error = support::write_all(file.get(), std::string_view(data, static_cast<std::size_t>(size)));
        error != 0) {
        // A partial file would hold a truncated key and make the next save to this path fail. The
        // message uses the saved error code, since removing the file may change errno.
        std::filesystem::remove(path);
        return support::fail("cannot write {}: {}", path.string(), std::system_category().message(error));
    }
    return {};
}

support::Result<util::PublicKey> PrivateKey::public_key() const
{
    std::array<unsigned char, key_size> bytes{};
    // Passed in as the capacity of the buffer and set by the call to the length written; sign_feed
    // uses its size the same way.
    std::size_t size = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size) != 1) {
        return support::fail("cannot take the public key from the private key");
    }
    // PublicKey is built from base64 text, so the raw bytes are encoded first; an error from
    // from_base64 is passed on to the caller.
    return util::PublicKey::from_base64(
        util::encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), size)));
}

support::Result<std::string> PrivateKey::sign_feed(std::string_view app_id, std::string_view feed) const
{
    // The signature covers the message built from the app id and the feed, not the feed alone, so
    // checking it needs the same message.
    const std::string message = util::feed_signature_message(app_id, feed);
    DigestContext context(EVP_MD_CTX_new());
    std::array<unsigned char, signature_size> signature{};
    std::size_t size = signature.size();
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest. It also has to be signed in this one-shot call, not through incremental
    // updates.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return support::fail("cannot sign with the key");
    }
    return util::encode_base64(std::string_view(reinterpret_cast<const char*>(signature.data()), size));
}

} // namespace publish
