#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "install/policy.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Policy, EachKeyTakesItsTypeAndAnythingElseNamesTheSourceAndTheKey)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {{{"proxyUrl", R"("http://proxy:3128")"}, {"bugReports", "false"}, {"launchAfterInstall", "true"}}, ""},
        {{{"feedUrl", R"("https://feeds.corp/latest-mac.yml")"}, {"proxyPacUrl", R"("http://wpad/wpad.dat")"}}, ""},
        {{{"bugReports", R"("no")"}}, R"(the policy P sets bugReports to "no", which is not true or false)"},
        {{{"proxyUrl", "3128"}}, "the policy P sets proxyUrl to 3128, which is not a text"},
        {{{"launchAfterInstall", "{}"}}, "the policy P sets launchAfterInstall to {}, which is not true or false"},
        {{{"bugreports", "false"}}, "the policy P sets bugreports, which is no policy key of this installer"},
    };
    for (const auto& c : cases) {
        const auto policy = installer::parse_policy("P", c.values);
        if (c.error.empty()) {
            EXPECT_TRUE(policy.has_value()) << policy.error().message();
        } else {
            ASSERT_FALSE(policy.has_value());
            EXPECT_EQ(policy.error().message(), c.error);
        }
    }
    const auto policy = installer::parse_policy("P", cases[0].values).value();
    EXPECT_EQ(policy.proxy_url, "http://proxy:3128");
    EXPECT_EQ(policy.bug_reports, false);
    EXPECT_EQ(policy.launch_after_install, true);
    EXPECT_FALSE(policy.feed_url);
}

// The first folder of XDG_CONFIG_DIRS with a policy decides; relative folders are skipped.
TEST(Policy, IsReadFromTheFirstConfigFolderThatHasOne)
{
    const test_files::TempDir dir;
    const fs::path first = dir.path() / "first" / "com.vellora.tonemill.installer";
    const fs::path second = dir.path() / "second" / "com.vellora.tonemill.installer";
    test_files::write_file(second / "policy.json", R"({"bugReports": false})");
    const test_env::ScopedEnv folders(
        "XDG_CONFIG_DIRS", "relative:" + (dir.path() / "first").string() + ":" + (dir.path() / "second").string());

    auto policy = installer::read_policy("com.vellora.tonemill");
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    EXPECT_EQ(policy->bug_reports, false);
    EXPECT_EQ(policy->source, (second / "policy.json").string());

    test_files::write_file(first / "policy.json", "{\"bugReports\": fals");
    policy = installer::read_policy("com.vellora.tonemill");
    ASSERT_FALSE(policy.has_value());
    EXPECT_TRUE(policy.error().message().starts_with("the policy file " + (first / "policy.json").string() +
                                                     " is not valid JSON"))
        << policy.error().message();

    const test_env::ScopedEnv none("XDG_CONFIG_DIRS", (dir.path() / "nothing").string());
    policy = installer::read_policy("com.vellora.tonemill");
    ASSERT_TRUE(policy.has_value());
    EXPECT_TRUE(policy->source.empty());
}

} // namespace
