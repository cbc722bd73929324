#include "main/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace installer {

ExitStatus exit_status_of(support::FailureKind kind)
{
    using support::FailureKind;
    switch (kind) {
        case FailureKind::policy:
            return ExitStatus::bad_command_line;
        case FailureKind::another_installation:
            return ExitStatus::another_installation;
        case FailureKind::feed:
        case FailureKind::signature:
        case FailureKind::rollback:
        case FailureKind::proxy_refused:
            return ExitStatus::feed_failed;
        case FailureKind::download:
        case FailureKind::digest:
            return ExitStatus::download_failed;
        case FailureKind::disk_full:
            return ExitStatus::disk_full;
        case FailureKind::needs_rights:
            return ExitStatus::needs_rights;
        case FailureKind::cancelled:
            return ExitStatus::stopped;
        case FailureKind::running_app:
        case FailureKind::unpack:
        case FailureKind::replace:
        case FailureKind::unclassified:
            return ExitStatus::replace_failed;
    }
    return ExitStatus::replace_failed;
}

bool is_retryable(support::FailureKind kind)
{
    using support::FailureKind;
    switch (kind) {
        case FailureKind::feed:
        case FailureKind::download:
        case FailureKind::another_installation:
        case FailureKind::running_app:
        case FailureKind::cancelled:
            return true;
        case FailureKind::unclassified:
        case FailureKind::signature:
        case FailureKind::rollback:
        case FailureKind::proxy_refused:
        case FailureKind::digest:
        case FailureKind::disk_full:
        case FailureKind::needs_rights:
        case FailureKind::unpack:
        case FailureKind::replace:
        case FailureKind::policy:
            return false;
    }
    return false;
}

support::Result<CommandLine> parse_command_line(std::span<const std::string> arguments)
{
    CommandLine line;
    const auto has = [&](std::string_view option) { return std::ranges::find(arguments, option) != arguments.end(); };
    line.check = has("--check");
    line.silent = has("--silent") || line.check;
    line.help = has("--help");
    line.launch = has("--launch");
    // The program's path is no option, even when it reads like one.
    const auto options = arguments.empty() ? arguments : arguments.subspan(1);
    if (const auto flag = std::ranges::find(options, "--feed-url");
        flag != options.end() && std::next(flag) != options.end()) {
        line.feed_url = *std::next(flag);
    }
    if (!line.silent && !line.help) {
        return line;
    }
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--silent" || argument == "--check" || argument == "--launch" || argument == "--help" ||
            argument == "--debug") {
            continue;
        }
        if (argument == "--feed-url") {
            if (index + 1 == arguments.size()) {
                return support::fail("--feed-url needs a URL after it");
            }
            ++index;
            continue;
        }
        return support::fail("unknown option: {}", argument);
    }
    return line;
}

std::string help_text(std::string_view program)
{
    return fmt::format(R"(Usage: {} [--silent [--launch] | --check] [--feed-url URL] [--debug]

Without --silent the installer opens its window and installs the product.

Options:
  --silent          install with no window and no question to anyone; never asks for
                    administrator rights. Progress goes to standard error, one line at most
                    every second; the last line on standard output is one JSON object:
                    result, exitCode, message, version, phase, bytes, seconds,
                    retryable (whether running again later may succeed).
  --check           read and verify the feed and say whether an update is available,
                    as --silent does but installing nothing: status 0, 10 or 11
  --launch          after a silent installation, open the installed app
  --feed-url URL    read the product's feed from URL
  --debug           write details into the log file too
  --help            print this text

Exit statuses:
  0  installed (or the installed app is already newer: nothing replaced); with --check,
     the installed app is current or newer
  2  bad command line or bad policy file
  3  another installation is running
  4  the feed could not be fetched, read or verified
  5  a download or its verification failed
  6  not enough disk space
  7  needs administrator rights
  8  unpacking or replacing failed; the old app is intact
  9  stopped by a signal; the next run resumes and mends
  10 --check: an update is available
  11 --check: the product is not installed

Managed policy (macOS: the managed preferences of <appId>.installer; Linux: policy.json in
<appId>.installer under each folder of XDG_CONFIG_DIRS, default /etc/xdg), which wins over the
command line and the environment:
  proxyUrl            text   the proxy for every request
  proxyPacUrl         text   a proxy auto-configuration script for the installer's requests
  bugReports          bool   false: never upload a failure's log
  launchAfterInstall  bool   whether the app is opened after installing
  feedUrl             text   the feed to read; only builds that check signatures honour it
)",
                       program);
}

} // namespace installer
