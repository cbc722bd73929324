/*
 * Turns the program's arguments into a CommandLine, and a failure's kind into an exit status and a
 * retry hint. Parsing is lenient for a run with a window and strict once a silent mode or --help
 * is asked for. The two switches over FailureKind are separate because kinds that share a status
 * can differ in whether a retry may help. The help text states the same options and statuses in
 * prose, so a change to either has to be made there too.
 */
#include "main/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace installer {

// Several kinds fold into one status, so the status alone does not tell them apart: a bad
// signature and an unreachable feed both give feed_failed. The switch has no default, which lets a
// compiler warn when a new kind is left out.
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
        case FailureKind::not_enough_space:
            return ExitStatus::disk_full;
        case FailureKind::needs_rights:
            return ExitStatus::needs_rights;
        case FailureKind::cancelled:
            return ExitStatus::stopped;
        case FailureKind::running_app:
            return ExitStatus::app_running;
        case FailureKind::deferred:
            return ExitStatus::deferred;
        case FailureKind::unsupported_system:
        case FailureKind::unsupported_architecture:
            return ExitStatus::unsupported;
        // A failure that nobody classified is reported like a failed replacement, the same answer
        // as the fallback below.
        case FailureKind::unpack:
        case FailureKind::replace:
        case FailureKind::unclassified:
            return ExitStatus::replace_failed;
    }
    // Reached only by a value that is none of the enumerators; an enum can hold one after a cast.
    return ExitStatus::replace_failed;
}

// Splits kinds that exit_status_of joins: download is retryable but digest is not, though both
// give download_failed; likewise feed is, while signature, rollback and proxy_refused are not. A
// new kind needs a decision here as well as a status above.
bool is_retryable(support::FailureKind kind)
{
    using support::FailureKind;
    switch (kind) {
        case FailureKind::feed:
        case FailureKind::download:
        case FailureKind::another_installation:
        case FailureKind::running_app:
        case FailureKind::deferred:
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
        case FailureKind::not_enough_space:
        case FailureKind::unsupported_system:
        case FailureKind::unsupported_architecture:
            return false;
    }
    return false;
}

support::Result<CommandLine> parse_command_line(std::span<const std::string> arguments)
{
    CommandLine line;
    // Compares whole arguments, so "--silent=1" does not count as --silent. Position and
    // repetition make no difference.
    const auto has = [&](std::string_view option) { return std::ranges::find(arguments, option) != arguments.end(); };
    line.check = has("--check");
    line.verify = has("--verify");
    line.repair = has("--repair");
    // The three checking modes imply silence, so "--check" alone also gets the strict pass below.
    line.silent = has("--silent") || line.check || line.verify || line.repair;
    line.help = has("--help");
    line.launch = has("--launch");
    // The program's path is no option, even when it reads like one.
    const auto options = arguments.empty() ? arguments : arguments.subspan(1);
    // The first --feed-url wins: with "--feed-url A --feed-url B" the feed is A. The second test
    // keeps std::next from being read past the end; a flag in last place leaves feed_url unset,
    // and the strict pass reports it.
    if (const auto flag = std::ranges::find(options, "--feed-url");
        flag != options.end() && std::next(flag) != options.end()) {
        line.feed_url = *std::next(flag);
    }
    // A run with a window never fails here: unknown options and a --feed-url without a value are
    // ignored. A misspelt "--silnet" on its own therefore ends up in this branch too.
    if (!line.silent && !line.help) {
        return line;
    }
    // Starts at 1 to pass over the program's path; with no arguments at all the body never runs.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // An option missing from this list is refused in silent runs even if it was read above.
        // --debug is accepted but not stored in the CommandLine.
        if (argument == "--silent" || argument == "--check" || argument == "--launch" || argument == "--help" ||
            argument == "--debug" || argument == "--verify" || argument == "--repair") {
            continue;
        }
        if (argument == "--feed-url") {
            // With "app --silent --feed-url" the size is 3 and the flag's index 2, so 2 + 1 equals
            // the size and the value is missing. With a URL after it the size is 4, and the extra
            // step below moves past the URL so that it is not judged as an option.
            if (index + 1 == arguments.size()) {
                return support::fail("--feed-url needs a URL after it");
            }
            ++index;
            continue;
        }
        return support::fail("unknown option: {}", argument);
    }
    // Adds up flags, not occurrences: "--check --check" gives 1 and passes, "--check --verify"
    // gives 2 and is refused. Giving --silent or --launch beside one of them is accepted.
    if (static_cast<int>(line.check) + static_cast<int>(line.verify) + static_cast<int>(line.repair) > 1) {
        return support::fail("--check, --verify and --repair cannot be given together");
    }
    return line;
}

// The text is a format string whose one placeholder is the program's name, so help_text("setup")
// begins "Usage: setup [--silent". A literal brace added to it must be doubled, and a closing
// parenthesis directly followed by a double quote would end the raw string early.
std::string help_text(std::string_view program)
{
    return fmt::format(R"(Usage: {} [--silent [--launch] | --check | --verify | --repair] [--feed-url URL] [--debug]

Without --silent the installer opens its window and installs the product.

Options:
  --silent          install with no window and no question to anyone; never asks for
                    administrator rights. Progress goes to standard error, one line at most
                    every second; the last line on standard output is one JSON object:
                    result (success, failure, deferred, or the --check outcome),
                    exitCode, message, version, phase, bytes, seconds,
                    retryable (whether running again later may succeed).
  --check           read and verify the feed and say whether an update is available,
                    as --silent does but installing nothing: status 0, 10 or 11
  --verify          check the installed app against the signed description of the release
                    it was installed from: every path, type, mode, size, link target and
                    content, nothing extra; prints the paths that differ, as --silent
                    does but changing nothing: status 0, 15 or 4
  --repair          --verify, then fetch only what differs (the installed release's files
                    while they are published, else the feed's release) and swap it in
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
  12 the app is running and was not quit (policy whenAppRunning); nothing was downloaded
  13 deferred: the app is running, the release was downloaded for a later run
  14 this system version or processor is not supported by the release; nothing was
     downloaded
Before the first byte of any archive a run checks the processor and system version the feed
names, the free space (status 6) and whether the app is running. After every run that read the
feed, receipt.json in the data folder says what is installed and how the run ended.
  15 --verify: the installed app differs from its release (4: its description cannot
     be had or verified)

Managed policy (macOS: the managed preferences of <appId>.installer; Linux:
/etc/xdg/<appId>.installer/policy.json, owned by root and writable by nobody else), which wins
over the command line and the environment:
  proxyUrl            text   the proxy for every request
  proxyPacUrl         text   a proxy auto-configuration script for the installer's requests
  bugReports          bool   false: never upload a failure's log
  launchAfterInstall  bool   whether the app is opened after installing
  feedUrl             text   the feed to read; only builds that check signatures honour it
  whenAppRunning      text   wait (default), quit, fail or defer, when the app to replace is
                             running: wait for it to be quit (the window asks the person),
                             ask it to quit, stop at once, or download and install later
  quitTimeoutSeconds  number how long wait and quit wait for the app (default 60)
  forceQuitAfterTimeout bool end the app when it has not quit in time (default false)
)",
                       program);
}

} // namespace installer
