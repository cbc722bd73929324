// The page's files as compiled into the executable, and how a request path finds one of them.
// Pure data and lookups: any thread; a path that names no file simply finds nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
    std::string_view path; // relative to the page root, '/'-separated, e.g. "font/nunito.woff2"
    std::string_view data;
};

// The file a request path such as "/lang/en.json?v=2" names; "/" is the root document.
[[nodiscard]] std::optional<Asset> find_asset(std::span<const Asset> assets, std::string_view request_path);

// The Content-Type to serve a file under, from its extension; text types say UTF-8.
[[nodiscard]] std::string mime_type_for(std::string_view path);

} // namespace shell
