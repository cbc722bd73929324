// Failures as values: an Error carries the printable message a user or the log sees,
// and Result<T> is either the value or that Error. Any thread; never throws by itself.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace support {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// `return fail("...")` reads better than spelling out std::unexpected in every fallible function.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

} // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
    auto format(const support::Error& error, fmt::format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(error.message(), context);
    }
};
