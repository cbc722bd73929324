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
    const std::vector<Case> cases = {
        {{"installer"}, ""},
        {{"installer", "--whatever", "-psn_0_12345"}, ""},
        {{"installer", "--silent", "--launch", "--debug", "--feed-url", "https://f/latest-mac.yml"}, ""},
        {{"installer", "--silent", "--bogus"}, "unknown option: --bogus"},
        {{"installer", "--help", "extra"}, "unknown option: extra"},
        {{"installer", "--silent", "--feed-url"}, "--feed-url needs a URL after it"},
    };
    for (const auto& c : cases) {
        const auto line = installer::parse_command_line(c.arguments);
        if (c.error.empty()) {
            EXPECT_TRUE(line.has_value()) << line.error().message();
        } else {
            ASSERT_FALSE(line.has_value());
            EXPECT_EQ(line.error().message(), c.error);
        }
    }
    const std::vector<std::string> arguments = {"installer", "--silent", "--launch"};
    const auto silent = installer::parse_command_line(arguments).value();
    EXPECT_TRUE(silent.silent && silent.launch && !silent.help);
}

// The statuses management tools already act on: each kind of failure keeps the one it had when
// statuses were told apart by message and phase.
TEST(CommandLine, EachKindOfFailureEndsASilentRunWithItsStatus)
{
    using installer::ExitStatus;
    using support::FailureKind;
    const std::vector<std::pair<FailureKind, ExitStatus>> cases = {
        {FailureKind::unclassified, ExitStatus::replace_failed},
        {FailureKind::feed, ExitStatus::feed_failed},
        {FailureKind::signature, ExitStatus::feed_failed},
        {FailureKind::rollback, ExitStatus::feed_failed},
        {FailureKind::proxy_refused, ExitStatus::feed_failed},
        {FailureKind::download, ExitStatus::download_failed},
        {FailureKind::digest, ExitStatus::download_failed},
        {FailureKind::disk_full, ExitStatus::disk_full},
        {FailureKind::needs_rights, ExitStatus::needs_rights},
        {FailureKind::another_installation, ExitStatus::another_installation},
        {FailureKind::running_app, ExitStatus::replace_failed},
        {FailureKind::unpack, ExitStatus::replace_failed},
        {FailureKind::replace, ExitStatus::replace_failed},
        {FailureKind::cancelled, ExitStatus::stopped},
        {FailureKind::policy, ExitStatus::bad_command_line},
    };
    for (const auto& [kind, status] : cases) {
        EXPECT_EQ(installer::exit_status_of(kind), status) << support::to_text(kind);
    }
}

} // namespace
