/*
 * Feeds a table of command lines and FEED_URL values through parse_command_line and then
 * get_feed_url_from_env, as the second takes the feed_url that the first has parsed. Each row is
 * judged twice: by the override that comes back and by the log line written on the way. The
 * environment and the log are shared by the whole process, so the loop sets the variable and
 * starts a new capture before it makes the two calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/scoped_env.hpp"
#include "main/command_line.hpp"
#include "main/feed_url.hpp"

using installer::get_feed_url_from_env;

namespace {

const std::string env_line = "[online_installer][INFO] get feed url from env: ";

// `logged` stands apart from `override_url` because the two can differ: an empty variable is
// logged yet gives no override, and an argument gives an override with no log line.
struct Case {
    std::string name;
    std::optional<std::string> env;
    std::vector<std::string> arguments;
    std::optional<std::string> override_url;
    bool logged;
};

} // namespace

TEST(FeedUrlOverride, ComesFromTheVariableThenTheFirstFeedUrlArgument)
{
    const std::string env = "http://env.test/feed.yml";
    const std::string arg = "http://arg.test/feed.yml";
    const Case cases[] = {
        {"nothing", std::nullopt, {"/bin/installer"}, std::nullopt, false},
        {"variable only", env, {"/bin/installer"}, env, true},
        {"argument wins", env, {"/bin/installer", "--feed-url", arg}, arg, true},
        {"argument only", std::nullopt, {"/bin/installer", "--debug", "--feed-url", arg}, arg, false},
        {"empty variable", "", {"/bin/installer"}, std::nullopt, true},
        {"variable not UTF-8", "http://env.test/\xFF", {"/bin/installer"}, std::nullopt, false},
        {"flag in last place", env, {"/bin/installer", "--feed-url"}, env, true},
        {"equals form unknown", std::nullopt, {"/bin/installer", "--feed-url=" + arg}, std::nullopt, false},
        {"first flag counts",
         std::nullopt,
         {"/bin/installer", "--feed-url", arg, "--feed-url", "http://second.test/"},
         arg,
         false},
        {"empty argument clears", env, {"/bin/installer", "--feed-url", ""}, std::nullopt, true},
        {"variable folder", "http://env.test/dir/", {"/bin/installer"}, "http://env.test/dir/latest-mac.yml", true},
        {"argument folder",
         std::nullopt,
         {"/bin/installer", "--feed-url", "http://arg.test/"},
         "http://arg.test/latest-mac.yml",
         false},
    };
    test_env::ScopedEnv environment;
    for (const auto& [name, variable, arguments, override_url, logged] : cases) {
        environment.set("FEED_URL", variable);
        // Made anew in each pass, so a line logged for an earlier row can't satisfy or spoil this
        // one.
        const test_log::LogCapture log;
        const auto line = installer::parse_command_line(arguments);
        ASSERT_TRUE(line.has_value()) << name;
        EXPECT_EQ(get_feed_url_from_env(line->feed_url), override_url) << name;
        const auto lines = log.starting_with("[online_installer]");
        if (logged) {
            // The line carries the variable as it was set, not the result: for "variable folder"
            // it ends in /dir/ while the override ends in /dir/latest-mac.yml. A row with `logged`
            // true must therefore have `env` set, or the dereference has no value to read.
            EXPECT_EQ(lines, std::vector<std::string>{env_line + *variable}) << name;
        } else {
            EXPECT_TRUE(lines.empty()) << name << ": " << testing::PrintToString(lines);
        }
    }
}
