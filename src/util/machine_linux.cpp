/*
 * Answers from uname and a fixed path; when uname fails, version and architecture are empty.
 */
#include <sys/utsname.h>

#include <string_view>

#include "util/machine.hpp"

namespace util {

std::string system_version()
{
    utsname name{};
    if (::uname(&name) != 0) {
        return {};
    }
    const std::string_view release(name.release);
    // If no other character follows, end is npos and substr keeps the whole release.
    const auto end = release.find_first_not_of("0123456789.");
    std::string version(release.substr(0, end));
    // The cut can leave a dot at the end: "6.1.x" gives "6.1.", then "6.1".
    while (!version.empty() && version.back() == '.') {
        version.pop_back();
    }
    return version;
}

std::string machine_architecture()
{
    utsname name{};
    if (::uname(&name) != 0) {
        return {};
    }
    const std::string_view machine(name.machine);
    return machine == "aarch64" ? std::string("arm64") : std::string(machine);
}

std::filesystem::path system_data_dir()
{
    return "/var/lib";
}

} // namespace util
