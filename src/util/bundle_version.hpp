// The version of an installed bundle, as its Info.plist states it (CFBundleShortVersionString, in
// an XML or a binary property list), and the order of versions. Pure but for reading the file; any
// thread.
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

// -1, 0 or 1 as `a` is older than, the same as, or newer than `b`. Dot-separated numbers compare
// numerically (1.9 < 1.10, 2.0 == 2.0.0, any number of digits) after an optional leading `v`; a
// pre-release after `-` is below its release and pre-releases order as semantic versioning orders
// them (1.3.0-beta.2 < 1.3.0-beta.10 < 1.3.0); a `+build` suffix and anything after a space or `(`
// are ignored (1.3.0 (45) == 1.3.0). Nothing when either does not start with such numbers, has an
// empty part (1..2, 1.2., 1.3.0-) or anything else in them (1.2a), or is longer than 256 characters
// before what is ignored: the caller decides what an unreadable version means.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

} // namespace util
