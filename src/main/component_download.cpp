#include "main/component_download.hpp"

#include <fmt/format.h>

#include "main/cache_names.hpp"
#include "main/http_client.hpp"
#include "parser/feed.hpp"
#include "support/log.hpp"
#include "util/digest.hpp"

namespace installer {

namespace {

constexpr int max_attempts = 3;
constexpr std::uint64_t download_timeout_seconds = 90;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get("online_installer");
    return instance;
}

// What one downloaded file showed: its digest in the form of the expected one ("" when the file
// cannot be read, which never matches a non-empty expectation) and, with a signing key, why its
// signature failed.
struct FileCheck {
    std::string digest;
    bool digest_matches = false;
    std::optional<std::string> signature_failure;
};

// One read of the file gives both the digest to compare and the SHA-512 that a signature covers.
FileCheck check_file(const std::string& path, const std::string& expected, const std::string& signature,
                     const util::SigningKey& key)
{
    const bool signed_release = !key || key->has_value();
    if (expected.empty() && !signed_release) {
        return {"", true, std::nullopt};
    }
    const bool md5 = expected.size() == 32;
    const auto digests = util::calc_digests(path, md5, !md5 || signed_release);
    FileCheck check;
    if (digests) {
        check.digest = md5 ? util::encode_digest(digests->md5, false) : util::encode_digest(digests->sha512, true);
    }
    check.digest_matches = expected.empty() || check.digest == expected;
    if (!signed_release) {
        return check;
    }
    if (!key) {
        check.signature_failure = key.error().message();
    } else if (!digests) {
        check.signature_failure = fmt::format("cannot read the file: {}", digests.error());
    } else if (auto verified = (*key)->verify(digests->sha512, signature); !verified) {
        check.signature_failure = verified.error().message();
    }
    return check;
}

} // namespace

LocalComponent download_componment(parser::Component component, const std::string& directory,
                                   const std::string& default_feed_url,
                                   support::Sender<download::FileProgress> progress, const std::string& file_name)
{
    return download_componment(std::move(component), directory, default_feed_url, std::move(progress),
                               util::built_in_signing_key(), file_name);
}

LocalComponent download_componment(parser::Component component, const std::string& directory,
                                   const std::string& default_feed_url,
                                   support::Sender<download::FileProgress> progress, const util::SigningKey& key,
                                   const std::string& file_name)
{
    LocalComponent record{component.role, component.version, component.size, component.md5, std::nullopt};
    const std::string& role = component.role;
    logger()->info("start download component {} {}, url: {} md5: {}", role, component.version, component.url,
                   component.md5);

    auto client = create_http_client(download_timeout_seconds);
    if (!client) {
        logger()->error("Failed to build request client: {}", client.error());
        logger()->info("end download component {}", role);
        return record;
    }

    // Each entry its own file, kept under the same name from run to run so a broken one resumes.
    const download::DownloadOptions options{.file_name = file_name.empty() ? cache_file_name(component) : file_name,
                                            .expected_size = component.size,
                                            .resume = true};
    std::string last_digest;
    std::string signature = component.signature;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        logger()->debug("try download {}/{} {}", attempt, max_attempts, role);
        // Appended even to a URL that has a query already, so caches never serve another version.
        const std::string url = fmt::format("{}?t={}", component.url, component.version);
        auto path = download::download_file(role, url, *client, {}, progress, directory, {}, options);
        if (!path) {
            logger()->error("Failed to download {}/{} {}: {}", attempt, max_attempts, role, path.error());
            // Another attempt would only fill the disk again.
            if (path.error().disk_full()) {
                record.error = path.error();
                break;
            }
            continue;
        }
        // A wrong signature counts as a wrong digest: the same attempts, then the default feed's entry.
        const FileCheck check = check_file(*path, record.md5, signature, key);
        if (!check.digest_matches) {
            logger()->info("{} md5 not match: {} != {}", role, check.digest, record.md5);
        } else if (check.signature_failure) {
            logger()->info("{} signature check failed: {}", role, *check.signature_failure);
        }
        if (!check.digest_matches || check.signature_failure) {
            // The same wrong file twice is a stale digest in the feed rather than a broken transfer.
            if (!last_digest.empty() && last_digest == check.digest) {
                auto alternate = parser::get_alternate_component(*client, default_feed_url, role);
                if (!alternate) {
                    logger()->error("get md5 from alternate url error");
                    break;
                }
                logger()->info("{} get md5 from alternate url: {}", role, alternate->md5);
                record.md5 = alternate->md5;
                signature = alternate->signature;
            }
            last_digest = check.digest;
            continue;
        }
        record.path = std::move(*path);
        break;
    }
    logger()->info("end download component {}", role);
    return record;
}

} // namespace installer
