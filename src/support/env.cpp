/*
 * Reads each variable through raw(); the stricter functions turn a value that breaks their rule
 * into an absent one.
 */
#include "support/env.hpp"

#include <cstdlib>

#include "support/text_encoding.hpp"

namespace support::env {

std::optional<std::string> raw(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied, because the environment owns the text getenv points to.
    return std::string(value);
}

std::optional<std::string> non_empty(const char* name)
{
    auto value = raw(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> utf8(const char* name)
{
    auto value = raw(name);
    if (value && !is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> utf8_either(const char* first, const char* second)
{
    auto value = utf8(first);
    // A first spelling that is set but empty counts, so the second is not read then.
    return value ? value : utf8(second);
}

} // namespace support::env
