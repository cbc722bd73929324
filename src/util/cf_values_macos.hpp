// Plain values out of CoreFoundation objects of unknown type, as the system's settings hold them:
// a value of another type is no value. macOS only; any thread.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include <CoreFoundation/CoreFoundation.h>

namespace util::cf {

inline std::optional<std::string> text_of(CFTypeRef object)
{
    const auto value = static_cast<CFStringRef>(object);
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
        return std::nullopt;
    }
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(value), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (!CFStringGetCString(value, buffer.data(), size, kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

inline std::optional<int> int_of(CFTypeRef object)
{
    const auto value = static_cast<CFNumberRef>(object);
    int number = 0;
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(value, kCFNumberIntType, &number)) {
        return std::nullopt;
    }
    return number;
}

} // namespace util::cf
