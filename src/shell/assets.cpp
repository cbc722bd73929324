#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace shell {
namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// Request paths arrive percent-encoded; file names in the table are not.
std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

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
    const auto end = request_path.find_first_of("?#");
    std::string path = percent_decode(request_path.substr(0, end));
    path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    if (path.empty()) {
        path = "index.html";
    }
    const auto found = std::ranges::find(assets, std::string_view(path), &Asset::path);
    if (found == assets.end()) {
        return std::nullopt;
    }
    return *found;
}

std::string mime_type_for(std::string_view path)
{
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
    std::string extension(extension_of(path));
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = std::ranges::find(types, std::string_view(extension),
                                         &std::pair<std::string_view, std::string_view>::first);
    return std::string(found == types.end() ? "application/octet-stream" : found->second);
}

} // namespace shell
