/*
 * Stores what was installed as one JSON object and later rebuilds it as checked data.
 * recording_trust collects the verified feed body in a shared string, so that
 * keep_release_description can write it out with the tree reference and manifest.
 * load_installed_release goes the other way: it reads and decodes the file, verifies the feed and
 * takes the installer entry from it, then checks the manifest against that entry's digest. Each
 * step runs only if the one before succeeded, so a caller gets a whole release or an error.
 */
#include "install/installed_release.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "install/log_target.hpp"
#include "parser/normalize.hpp"
#include "parser/release_rules.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "support/text_encoding.hpp"
#include "util/base64.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

// The most a description may hold: a feed of 4 MiB and a manifest of a large bundle, in Base64.
constexpr std::uintmax_t max_description_bytes = 256u << 20;

support::Result<std::string> read_description(const fs::path& path)
{
    std::error_code error;
    // Asking for the size first tells a missing file apart from an unreadable one and lets a huge
    // file be refused before it is read into memory.
    const auto size = fs::file_size(path, error);
    if (error) {
        return support::fail(support::FailureKind::feed,
                             "no description of the installed release is kept ({}); install the app again",
                             error.message());
    }
    if (size > max_description_bytes) {
        return support::fail(support::FailureKind::signature, "the description of the installed release is too large");
    }
    std::ifstream input(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // A file that did not open has its fail bit set without the end bit and ends up here. An empty
    // file passes and is turned down later, when it does not parse as JSON.
    if (!input.good() && !input.eof()) {
        return support::fail(support::FailureKind::feed, "cannot read {}", path.string());
    }
    return text;
}

support::Result<ReleaseDescription> decode_description(std::string_view text)
{
    const auto broken = [](std::string_view why) {
        return support::fail(support::FailureKind::signature, "the description of the installed release is broken: {}",
                             why);
    };
    // With exceptions off, malformed text gives a discarded value, which is no object, so bad
    // syntax and a wrong top-level type such as an array take the same way out.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return broken("not a JSON object");
    }
    // A key whose value has another type counts as absent: a version of 3 without quotes is
    // reported as missing, and a numeric feed is skipped.
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto found = document.find(key);
        return found != document.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    ReleaseDescription description;
    for (auto [key, field] :
         {std::pair{"version", &description.version}, std::pair{"feedUrl", &description.feed_url},
          std::pair{"alternateUrl", &description.alternate_url}, std::pair{"treeUrl", &description.tree.url},
          std::pair{"treeSha512", &description.tree.sha512}}) {
        auto value = text_of(key);
        if (!value) {
            return broken(fmt::format("`{}` is missing", key));
        }
        *field = std::move(*value);
    }
    // The two raw bodies are optional here, because keep_release_description leaves out what a run
    // did not have. One that is present but does not decode is an error and is not treated as
    // absent.
    if (auto feed = text_of("feed")) {
        auto bytes = util::decode_base64(*feed);
        if (!bytes) {
            return broken("`feed` is no Base64");
        }
        description.feed = std::move(*bytes);
    }
    if (auto tree = text_of("tree")) {
        auto bytes = util::decode_base64(*tree);
        if (!bytes) {
            return broken("`tree` is no Base64");
        }
        description.tree_manifest = std::move(*bytes);
    }
    return description;
}

// The feed's installer entry, read again from the signed bytes exactly as the installation read it.
support::Result<parser::Component> signed_installer(const ReleaseDescription& kept, const parser::FeedTrust& trust)
{
    // An empty feed is what decoding leaves when the key is absent, so a description written by an
    // unsigned run fails here once a run demands signatures.
    if (kept.feed.empty()) {
        return support::fail(support::FailureKind::signature,
                             "the description of the installed release holds no signed feed");
    }
    // The signature covers the raw bytes, so it is checked before they are decoded or parsed;
    // nothing below sees text that did not pass.
    if (auto verified = trust.verify(kept.feed); !verified) {
        return support::fail(support::FailureKind::signature,
                             "the description of the installed release is not signed by the product's maker: {}",
                             verified.error());
    }
    auto parsed = parser::parse_config(support::decode(kept.feed, "utf-8"));
    if (!parsed) {
        return std::unexpected(support::Error(parsed.error()).or_kind(support::FailureKind::signature));
    }
    auto config = parser::normalize_config(std::move(*parsed), kept.feed_url, kept.alternate_url);
    if (!config) {
        return std::unexpected(support::Error(config.error()).or_kind(support::FailureKind::signature));
    }
    const auto installer = std::ranges::find(config->componments, "installer", &parser::Component::role);
    if (installer == config->componments.end()) {
        return support::fail(support::FailureKind::signature, "the installed release's feed has no installer entry");
    }
    return *installer;
}

} // namespace

// The Base64 texts are compared as they stand, so a digest written in hex does not match. A failed
// hash or a tree without a digest gives false, even for an empty text.
bool matches_tree_digest(std::string_view text, const parser::TreeRef& tree)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr) != 1) {
        return false;
    }
    return !tree.sha512.empty() &&
           util::encode_base64(std::string_view(reinterpret_cast<const char*>(digest), length)) == tree.sha512;
}

parser::FeedTrust recording_trust(parser::FeedTrust trust, std::shared_ptr<std::string> body)
{
    if (!trust.signed_release()) {
        return trust;
    }
    // The old callback moves into the new one, so its verdict is unchanged and only the recording
    // is added. Each accepted text replaces the last, and a rejected one leaves body as it was.
    trust.verify = [verify = std::move(trust.verify), body](std::string_view text) {
        auto verified = verify(text);
        if (verified) {
            body->assign(text);
        }
        return verified;
    };
    // A feed remembered from before may be read instead of the one served; it was verified then.
    if (trust.fresh) {
        // Wrapped only when set, as a wrapper around an empty callback would look set and fail
        // when called. A chosen body overwrites what verify recorded; no choice leaves that in
        // place.
        trust.fresh = [fresh = std::move(trust.fresh), body](std::string_view url,
                                                             const parser::UrlResponse& response) {
            auto chosen = fresh(url, response);
            if (chosen) {
                *body = *chosen;
            }
            return chosen;
        };
    }
    return trust;
}

support::Result<void> keep_release_description(const fs::path& data_dir, const ReleaseDescription& description)
{
    nlohmann::ordered_json document = {
        {"version", description.version},
        {"feedUrl", description.feed_url},
        {"alternateUrl", description.alternate_url},
        {"treeUrl", description.tree.url},
        {"treeSha512", description.tree.sha512},
    };
    // The bodies go in as Base64 because dump throws on strings that are not valid UTF-8. An empty
    // feed gets no key and reads back as empty.
    if (!description.feed.empty()) {
        document["feed"] = util::encode_base64(description.feed);
    }
    if (description.tree_manifest) {
        document["tree"] = util::encode_base64(*description.tree_manifest);
    }
    return support::write_file_atomically(data_dir / installed_release_name, document.dump() + "\n", 0644);
}

void forget_release_description(const fs::path& data_dir)
{
    // A file already gone is no error for remove, and a failed removal goes unreported: the
    // description then stays.
    std::error_code ignored;
    fs::remove(data_dir / installed_release_name, ignored);
}

support::Result<InstalledRelease> load_installed_release(const fs::path& data_dir, const parser::FeedTrust& trust)
{
    const auto text = read_description(data_dir / installed_release_name);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto kept = decode_description(*text);
    if (!kept) {
        return std::unexpected(kept.error());
    }
    InstalledRelease release{.kept = std::move(*kept)};
    if (trust.signed_release()) {
        auto installer = signed_installer(release.kept, trust);
        if (!installer) {
            return std::unexpected(installer.error());
        }
        release.installer = std::move(*installer);
    } else {
        // Nothing signed to check against: the description stands for itself, as the feed did.
        release.installer =
            parser::Component{.role = "installer", .version = release.kept.version, .tree = release.kept.tree};
    }
    // The digest comes from installer, which in a signed run was read out of the verified feed,
    // not from the tree kept beside it. The bytes are matched before they are parsed, and with no
    // manifest kept the release loads without one.
    if (release.kept.tree_manifest) {
        if (!matches_tree_digest(*release.kept.tree_manifest, release.installer.tree)) {
            return support::fail(support::FailureKind::signature,
                                 "the installed release's tree manifest does not match its feed's digest");
        }
        auto manifest = parser::parse_tree_manifest(*release.kept.tree_manifest);
        if (!manifest) {
            return std::unexpected(support::Error(manifest.error()).or_kind(support::FailureKind::signature));
        }
        release.manifest = std::move(*manifest);
    }
    return release;
}

} // namespace installer
