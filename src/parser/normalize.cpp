/*
 * Turns a parsed feed into one whose archive and component URLs are absolute. A base is chosen
 * first; the first `files` entry is resolved in place and copied to the end of the component list,
 * and then each component is resolved. The config is taken by value, so a failure midway returns
 * an error and no half-resolved feed.
 */
#include "parser/normalize.hpp"

#include <utility>

namespace parser {
namespace {

support::Result<support::Url> choose_base(std::string_view primary_url, std::string_view alternate_url)
{
    // A primary URL that parses wins even when the feed's text came from the alternate; its parse
    // error is dropped, as the next choices stand in for it.
    if (auto primary = support::Url::parse(primary_url)) {
        return primary;
    }
    if (!alternate_url.empty()) {
        auto alternate = support::Url::parse(alternate_url);
        if (!alternate) {
            return support::fail("the alternate feed URL \"{}\" is not a valid URL: {}", alternate_url,
                                 alternate.error().message());
        }
        return alternate;
    }
    return support::Url::parse(placeholder_base_url);
}

} // namespace

support::Result<std::string> convert_to_absolute_url(const support::Url& base, std::string_view url)
{
    // Feeds give full URLs as they want them fetched; those are kept byte for byte.
    if (url.starts_with("http")) {
        return std::string(url);
    }
    std::string_view reference = url;
    // Feeds write "/files/x.zip" meaning the folder of the feed, not the root of its host.
    if (reference.starts_with('/')) {
        reference.remove_prefix(1);
    }
    // With a base path of /mac/latest-mac.yml, "/files/x.zip" has become "files/x.zip" and
    // resolves to /mac/files/x.zip.
    const auto resolved = support::Url::parse(reference, &base);
    if (!resolved) {
        return support::fail("cannot resolve the URL \"{}\" against {}: {}", url, base.href(),
                             resolved.error().message());
    }
    return resolved->href();
}

support::Result<Config> normalize_config(Config config, std::string_view primary_url, std::string_view alternate_url)
{
    const auto base = choose_base(primary_url, alternate_url);
    if (!base) {
        return std::unexpected(base.error());
    }
    if (config.files.empty()) {
        return support::fail(
            "the feed lists no files: `files` needs the application archive as its "
            "first entry");
    }
    // Only the first entry is the archive; later `files` entries keep their URLs as the feed wrote
    // them.
    FileEntry& archive = config.files.front();
    auto archive_url = convert_to_absolute_url(*base, archive.url);
    if (!archive_url) {
        return std::unexpected(archive_url.error());
    }
    archive.url = std::move(*archive_url);
    for (std::string& mirror : archive.mirrors) {
        auto resolved = convert_to_absolute_url(*base, mirror);
        if (!resolved) {
            return std::unexpected(resolved.error());
        }
        mirror = std::move(*resolved);
    }
    if (archive.tree.given()) {
        auto tree_url = convert_to_absolute_url(*base, archive.tree.url);
        if (!tree_url) {
            return std::unexpected(tree_url.error());
        }
        archive.tree.url = std::move(*tree_url);
    }
    // Copied only after the archive's URLs are resolved, since the loop below does not touch tree
    // URLs. For this entry `md5` carries the archive's SHA-512 text, so the field's name does not
    // tell which digest it holds.
    config.componments.push_back(Component{
        .role = "installer",
        .version = config.version,
        .url = archive.url,
        .md5 = archive.sha512,
        .size = archive.size,
        .pieces = archive.pieces,
        .tree = archive.tree,
        .mirrors = archive.mirrors,
    });
    // The new installer entry passes through here as well; its URLs that start with "http" come
    // back unchanged.
    for (Component& component : config.componments) {
        auto url = convert_to_absolute_url(*base, component.url);
        if (!url) {
            return std::unexpected(url.error());
        }
        component.url = std::move(*url);
        for (std::string& mirror : component.mirrors) {
            auto resolved = convert_to_absolute_url(*base, mirror);
            if (!resolved) {
                return std::unexpected(resolved.error());
            }
            mirror = std::move(*resolved);
        }
    }
    return config;
}

} // namespace parser
