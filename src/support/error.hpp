// Failures as values: an Error carries the printable message a user or the log sees,
// and Result<T> is either the value or that Error. Any thread; never throws by itself.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace support {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // Set only by disk_full_error: callers that keep going after other failures stop at this one.
    [[nodiscard]] bool disk_full() const noexcept { return disk_full_; }
    // Set only by needs_rights_error: a step that would have to ask for administrator rights, in a
    // run that may not ask anyone.
    [[nodiscard]] bool needs_rights() const noexcept { return needs_rights_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    friend Error disk_full_error(std::string_view where);
    friend Error needs_rights_error(std::string_view what);

    std::string message_;
    bool disk_full_ = false;
    bool needs_rights_ = false;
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

// A full disk is told apart from other write failures: the user can act on it, and every step
// that writes (download, unpack, manifest) must say it the same way.
[[nodiscard]] inline bool is_disk_full(const std::error_code& error) noexcept
{
    const bool errno_value = error.category() == std::system_category() || error.category() == std::generic_category();
    return error == std::errc::no_space_on_device || (errno_value && error.value() == EDQUOT);
}

[[nodiscard]] inline Error disk_full_error(std::string_view where)
{
    Error error(fmt::format("The disk is full: no space left to write {}", where));
    error.disk_full_ = true;
    return error;
}

[[nodiscard]] inline Error needs_rights_error(std::string_view what)
{
    Error error(fmt::format("needs administrator rights to {}", what));
    error.needs_rights_ = true;
    return error;
}

} // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
    auto format(const support::Error& error, fmt::format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(error.message(), context);
    }
};
