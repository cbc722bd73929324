// The version of an installed bundle, as its Info.plist states it (CFBundleShortVersionString, in
// an XML or a binary property list), and the comparison of dotted numeric versions. Pure but for
// reading the file; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The CFBundleShortVersionString of <bundle>/Contents/Info.plist; nothing when the file is missing,
// unreadable, malformed or has no such string.
[[nodiscard]] std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle);

// The same from a property list's bytes, XML or binary.
[[nodiscard]] std::optional<std::string> short_version_from_plist(std::string_view plist);

// -1, 0 or 1 as `a` is older than, the same as, or newer than `b`, comparing dot-separated numbers
// (1.9 < 1.10, 2.0 == 2.0.0); nothing when either is not such a version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

} // namespace util
