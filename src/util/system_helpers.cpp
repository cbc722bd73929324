/*
 * Turns the short name of a helper program into a path that has been checked to be executable. The
 * build setting's folder decides the route: when set, the name is looked up there, otherwise in a
 * fixed table. Both routes end in the same access check.
 */
#include "util/system_helpers.hpp"

#include <array>
#include <utility>

#include <unistd.h>

#include "brand/build_settings.hpp"

namespace util {
namespace {

// A new helper needs an entry here, a larger array size and, where the default does not fit, its
// own purpose in the error text below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> fixed_locations{{
    {"pkexec", "/usr/bin/pkexec"},
    {"xdg-open", "/usr/bin/xdg-open"},
    {"open", "/usr/bin/open"},
    {"osascript", "/usr/bin/osascript"},
    {"sh", "/bin/sh"},
}};

} // namespace

support::Result<std::filesystem::path> system_helper_in(std::string_view folder, std::string_view name)
{
    std::filesystem::path path;
    if (!folder.empty()) {
        // Names are not checked against the table on this route: "sh" in folder "/h" gives
        // "/h/sh".
        path = std::filesystem::path(folder) / name;
    } else {
        for (const auto& [known, location] : fixed_locations) {
            if (known == name) {
                path = location;
            }
        }
        if (path.empty()) {
            return support::fail("{} is not a helper program the installer uses", name);
        }
    }
    if (::access(path.c_str(), X_OK) != 0) {
        return support::fail("{} is missing or cannot be run; it is needed to {}", path.string(),
                             name == "pkexec" || name == "osascript" ? "ask for administrator rights"
                             : name == "sh"                          ? "run the privileged step"
                                                                     : "open the installed app");
    }
    return path;
}

support::Result<std::filesystem::path> system_helper(std::string_view name)
{
    return system_helper_in(brand::helper_directory, name);
}

} // namespace util
