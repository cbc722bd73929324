/*
 * Finds embedded files by request path and picks the content type to serve them under. Both are
 * lookups by exact match in small tables, made after the input is normalised: find_asset decodes
 * and trims the path, mime_type_for lowers the extension.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/ascii.hpp"
#include "support/percent_encoding.hpp"

namespace shell {
namespace {

// Looks only at the last path segment, so a dot in a directory name does not count: "v1.2/readme"
// has no extension, "a/b.min.js" gives "js". The result is a view into the argument.
std::string_view extension_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

} // namespace

std::optional<Asset> find_asset(std::span<const Asset> assets, std::string_view request_path)
{
    // The query is cut off before decoding, so an encoded %3F stays part of the file name.
    const auto end = request_path.find_first_of("?#");
    // Request paths arrive percent-encoded; file names in the table are not.
    std::string path = support::percent_decode(request_path.substr(0, end));
    // Table paths have no leading slash. For "//" no other character is found, the count is capped
    // at the length and the path becomes empty, which selects index.html below.
    path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    if (path.empty()) {
        path = "index.html";
    }
    const auto found = std::ranges::find(assets, std::string_view(path), &Asset::path);
    if (found == assets.end()) {
        return std::nullopt;
    }
    // Copies two views, not the file's bytes, so the result is valid only as long as the table's
    // data.
    return *found;
}

std::string mime_type_for(std::string_view path)
{
    // Keep the count equal to the entries: a spare slot would have an empty key and match paths
    // without an extension.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"webm", "video/webm"},
    }};
    const std::string extension = support::ascii::to_lower(extension_of(path));
    const auto found =
        std::ranges::find(types, std::string_view(extension), &std::pair<std::string_view, std::string_view>::first);
    return std::string(found == types.end() ? "application/octet-stream" : found->second);
}

} // namespace shell
