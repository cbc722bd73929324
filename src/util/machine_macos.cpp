/*
 * Reads the version and the processor type through sysctl, with uname as the second source for the
 * architecture; a failed query gives an empty string.
 */
#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <string_view>

#include "util/machine.hpp"

namespace util {
namespace {

std::string sysctl_text(const char* name)
{
    // The first call has no buffer and only reports the size needed; the second fills a string of
    // that size.
    std::size_t size = 0;
    if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) {
        return {};
    }
    std::string value(size, '\0');
    if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) {
        return {};
    }
    // The reported size includes the closing zero, so "14.4.1" arrives as 7 bytes and is cut to 6.
    value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));
    return value;
}

} // namespace

std::string system_version()
{
    return sysctl_text("kern.osproductversion");
}

std::string machine_architecture()
{
    // An installer translated by Rosetta runs on Apple silicon all the same: the app will not be.
    int arm64 = 0;
    std::size_t size = sizeof arm64;
    // If the name is unknown or its value is not 1, uname decides below.
    if (::sysctlbyname("hw.optional.arm64", &arm64, &size, nullptr, 0) == 0 && arm64 == 1) {
        return "arm64";
    }
    utsname name{};
    if (::uname(&name) != 0) {
        return {};
    }
    return name.machine;
}

std::filesystem::path system_data_dir()
{
    return "/Library/Application Support";
}

} // namespace util
