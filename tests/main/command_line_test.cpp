/*
 * Checks the two ends of a run without a window: which arguments are accepted, and which exit
 * status a failure becomes. The first test feeds argument lists to parse_command_line and compares
 * either success or the exact error text, then looks at the flags that a few accepted lines set.
 * The second goes through a table of failure kinds and checks the status and the retry flag of
 * each. Both are driven by tables, so a new option or kind is covered by adding a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.hpp"

namespace {

// The window takes what it is given; a silent run and --help take only their own options.
TEST(CommandLine, SilentRunsAcceptOnlyTheirOptions)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string error; // empty: accepted
    };
    // The first element is the program name. The same kind of stray argument passes in the second
    // row, where the window would open, and is refused once --silent, --check or --help is
    // present. A --feed-url at the very end is reported as lacking its URL and not as unknown.
    const std::vector<Case> cases = {
        {{"installer"}, ""},
        {{"installer", "--whatever", "-psn_0_12345"}, ""},
        {{"installer", "--silent", "--launch", "--debug", "--feed-url", "https://f/latest-mac.yml"}, ""},
        {{"installer", "--silent", "--bogus"}, "unknown option: --bogus"},
        {{"installer", "--help", "extra"}, "unknown option: extra"},
        {{"installer", "--silent", "--feed-url"}, "--feed-url needs a URL after it"},
        {{"installer", "--check", "--feed-url", "https://f/latest-mac.yml"}, ""},
        {{"installer", "--check", "--bogus"}, "unknown option: --bogus"},
        {{"installer", "--verify", "--debug"}, ""},
        {{"installer", "--silent", "--repair", "--feed-url", "https://f/latest-mac.yml"}, ""},
        {{"installer", "--verify", "--repair"}, "--check, --verify and --repair cannot be given together"},
        {{"installer", "--check", "--verify"}, "--check, --verify and --repair cannot be given together"},
    };
    for (const auto& c : cases) {
        const auto line = installer::parse_command_line(c.arguments);
        if (c.error.empty()) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(line.has_value()) << line.error().message();
        } else {
            // Has to be an ASSERT: the next line reads error(), which exists only in a failed
            // result.
            ASSERT_FALSE(line.has_value());
            EXPECT_EQ(line.error().message(), c.error);
        }
    }
    const std::vector<std::string> arguments = {"installer", "--silent", "--launch"};
    const auto silent = installer::parse_command_line(arguments).value();
    EXPECT_TRUE(silent.silent && silent.launch && !silent.help && !silent.check);
    // A check is a silent run that installs nothing.
    const std::vector<std::string> check_arguments = {"installer", "--check"};
    const auto check = installer::parse_command_line(check_arguments).value();
    // The arguments hold no --silent, so the flag can only have come from --check itself.
    EXPECT_TRUE(check.check && check.silent);
    const std::vector<std::string> verify_arguments = {"installer", "--verify"};
    const auto verify = installer::parse_command_line(verify_arguments).value();
    EXPECT_TRUE(verify.verify && verify.silent && !verify.repair);
}

// The statuses management tools already act on: each kind of failure keeps the one it had when
// statuses were told apart by message and phase.
TEST(CommandLine, EachKindOfFailureEndsASilentRunWithItsStatus)
{
    using installer::ExitStatus;
    using support::FailureKind;
    // The retry flag is kept per kind because the status alone cannot tell: feed and signature
    // both end as feed_failed, but only feed is worth another try.
    struct Case {
        FailureKind kind;
        ExitStatus status;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {FailureKind::unclassified, ExitStatus::replace_failed, false},
        {FailureKind::feed, ExitStatus::feed_failed, true},
        {FailureKind::signature, ExitStatus::feed_failed, false},
        {FailureKind::rollback, ExitStatus::feed_failed, false},
        {FailureKind::proxy_refused, ExitStatus::feed_failed, false},
        {FailureKind::download, ExitStatus::download_failed, true},
        {FailureKind::digest, ExitStatus::download_failed, false},
        {FailureKind::disk_full, ExitStatus::disk_full, false},
        {FailureKind::needs_rights, ExitStatus::needs_rights, false},
        {FailureKind::another_installation, ExitStatus::another_installation, true},
        {FailureKind::running_app, ExitStatus::app_running, true},
        {FailureKind::unpack, ExitStatus::replace_failed, false},
        {FailureKind::replace, ExitStatus::replace_failed, false},
        {FailureKind::cancelled, ExitStatus::stopped, true},
        {FailureKind::policy, ExitStatus::bad_command_line, false},
        {FailureKind::not_enough_space, ExitStatus::disk_full, false},
        {FailureKind::unsupported_system, ExitStatus::unsupported, false},
        {FailureKind::unsupported_architecture, ExitStatus::unsupported, false},
        {FailureKind::deferred, ExitStatus::deferred, true},
    };
    for (const auto& [kind, status, retryable] : cases) {
        // The kind's text is added to the message, since all rows share this line and a failure
        // would not otherwise show which one broke.
        EXPECT_EQ(installer::exit_status_of(kind), status) << support::to_text(kind);
        EXPECT_EQ(installer::is_retryable(kind), retryable) << support::to_text(kind);
    }
}

} // namespace
