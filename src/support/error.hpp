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

// What kind of failure an Error is, set where it happens: whoever has to act on a failure (an exit
// status, a retry, a report) switches on the kind and never reads the message to find out.
enum class FailureKind {
    unclassified,             // nothing more is known than the message
    feed,                     // the feed could not be fetched or read
    signature,                // the feed or the build's key did not verify
    rollback,                 // the feed would take the installed app back to an older release
    proxy_refused,            // a proxy wanted a sign-in it did not get
    download,                 // a file could not be downloaded
    digest,                   // a file arrived but is not the release's
    disk_full,                // no space left to write
    needs_rights,             // a step needs administrator rights in a run that may not ask for them
    another_installation,     // this user's other installation holds the lock
    running_app,              // the app to replace is running
    unpack,                   // an archive could not be unpacked or is not what it must hold
    replace,                  // what the user has could not be replaced; it is intact
    cancelled,                // a person or a signal stopped the run
    policy,                   // the managed policy cannot be read or is not valid
    not_enough_space,         // found before downloading: the release would not fit on the disk
    unsupported_system,       // the release needs a newer version of the operating system
    unsupported_architecture, // the release has no build for this machine's processor
    deferred,                 // the app was running: the release was downloaded for a later run
};

[[nodiscard]] constexpr std::string_view to_text(FailureKind kind) noexcept
{
    switch (kind) {
        case FailureKind::unclassified:
            return "unclassified";
        case FailureKind::feed:
            return "feed";
        case FailureKind::signature:
            return "signature";
        case FailureKind::rollback:
            return "rollback";
        case FailureKind::proxy_refused:
            return "proxy_refused";
        case FailureKind::download:
            return "download";
        case FailureKind::digest:
            return "digest";
        case FailureKind::disk_full:
            return "disk_full";
        case FailureKind::needs_rights:
            return "needs_rights";
        case FailureKind::another_installation:
            return "another_installation";
        case FailureKind::running_app:
            return "running_app";
        case FailureKind::unpack:
            return "unpack";
        case FailureKind::replace:
            return "replace";
        case FailureKind::cancelled:
            return "cancelled";
        case FailureKind::policy:
            return "policy";
        case FailureKind::not_enough_space:
            return "not_enough_space";
        case FailureKind::unsupported_system:
            return "unsupported_system";
        case FailureKind::unsupported_architecture:
            return "unsupported_architecture";
        case FailureKind::deferred:
            return "deferred";
    }
    return "unclassified";
}

class Error {
public:
    explicit Error(std::string message, FailureKind kind = FailureKind::unclassified)
        : message_(std::move(message)), kind_(kind)
    {
    }

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] FailureKind kind() const noexcept { return kind_; }
    // Callers that keep going after other failures stop at a full disk.
    [[nodiscard]] bool disk_full() const noexcept { return kind_ == FailureKind::disk_full; }
    [[nodiscard]] bool needs_rights() const noexcept { return kind_ == FailureKind::needs_rights; }

    // The kind of a step's failure when what failed inside it did not know better: a kind set
    // deeper down (a full disk inside a download) is kept.
    Error& or_kind(FailureKind kind) noexcept
    {
        if (kind_ == FailureKind::unclassified) {
            kind_ = kind;
        }
        return *this;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    FailureKind kind_;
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

// A failure whose kind is known where it happens.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(FailureKind kind, fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

// The step's kind for a failed result (see Error::or_kind); a success passes through.
template <typename T>
[[nodiscard]] Result<T> or_kind(Result<T> result, FailureKind kind)
{
    if (!result) {
        result.error().or_kind(kind);
    }
    return result;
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
    return Error(fmt::format("The disk is full: no space left to write {}", where), FailureKind::disk_full);
}

[[nodiscard]] inline Error needs_rights_error(std::string_view what)
{
    return Error(fmt::format("needs administrator rights to {}", what), FailureKind::needs_rights);
}

} // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
    auto format(const support::Error& error, fmt::format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(error.message(), context);
    }
};
