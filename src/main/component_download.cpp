#include "main/component_download.hpp"

#include <fmt/format.h>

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

// The digest in the form of the expected one; a file that cannot be read gives "", which never
// matches a non-empty expectation.
std::string file_digest(const std::string& path, const std::string& expected)
{
    auto digest = expected.size() == 32 ? util::calc_md5(path, false) : util::calc_sha512(path, true);
    return digest.value_or(std::string());
}

} // namespace

LocalComponent download_componment(parser::Component component, const std::string& directory,
                                   const std::string& default_feed_url,
                                   support::Sender<download::FileProgress> progress)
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

    std::string last_digest;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        logger()->debug("try download {}/{} {}", attempt, max_attempts, role);
        // Appended even to a URL that has a query already, so caches never serve another version.
        const std::string url = fmt::format("{}?t={}", component.url, component.version);
        auto path = download::download_file(role, url, *client, {}, progress, directory);
        if (!path) {
            logger()->error("Failed to download {}/{} {}: {}", attempt, max_attempts, role, path.error());
            continue;
        }
        if (!record.md5.empty()) {
            const std::string digest = file_digest(*path, record.md5);
            if (digest != record.md5) {
                logger()->info("{} md5 not match: {} != {}", role, digest, record.md5);
                // The same wrong file twice is a stale digest in the feed rather than a broken transfer.
                if (!last_digest.empty() && last_digest == digest) {
                    auto alternate = parser::get_alternate_component(*client, default_feed_url, role);
                    if (!alternate) {
                        logger()->error("get md5 from alternate url error");
                        break;
                    }
                    logger()->info("{} get md5 from alternate url: {}", role, alternate->md5);
                    record.md5 = alternate->md5;
                }
                last_digest = digest;
                continue;
            }
        }
        record.path = std::move(*path);
        break;
    }
    logger()->info("end download component {}", role);
    return record;
}

} // namespace installer
