/*
 * Tests the way a policy takes from a JSON file to typed settings. read_policy_file first checks
 * who could have written the file, then hands back its keys, each with the raw JSON text of its
 * value. parse_policy takes pairs of that shape and either fills optional fields or refuses with a
 * message that names the source and the key. The last test goes through read_policy, which gives
 * the typed result for an application id. Tables of cases drive the first two tests, and an empty
 * error text in a row means that the input is accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "install/policy.hpp"
#include "install/policy_file.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Policy, EachKeyTakesItsTypeAndAnythingElseNamesTheSourceAndTheKey)
{
    struct Case {
        // The second text of a pair is JSON as written in the file, so a text value keeps its
        // quotes: false is a truth value here, while "no" inside quotes is a text and is refused
        // for bugReports.
        std::vector<std::pair<std::string, std::string>> values;
        std::string error; // empty: accepted
    };
    // Key names must match in case too: bugreports is refused as an unknown key. A refusal names
    // the JSON kind of the value and not the value itself, so -5 and 2.5 both read as "a number",
    // and "kill" reads as "a text" although a text is the right kind for whenAppRunning. The first
    // row is used again by index below, so it has to stay first.
    const std::vector<Case> cases = {
        {{{"proxyUrl", R"("http://proxy:3128")"}, {"bugReports", "false"}, {"launchAfterInstall", "true"}}, ""},
        {{{"feedUrl", R"("https://feeds.corp/latest-mac.yml")"}, {"proxyPacUrl", R"("http://wpad/wpad.dat")"}}, ""},
        {{{"bugReports", R"("no")"}}, "the policy P sets bugReports to a text, which is not true or false"},
        {{{"proxyUrl", "3128"}}, "the policy P sets proxyUrl to a number, which is not a text"},
        {{{"launchAfterInstall", "{}"}},
         "the policy P sets launchAfterInstall to an object, which is not true or false"},
        {{{"bugreports", "false"}}, "the policy P sets bugreports, which is no policy key of this installer"},
        {{{"whenAppRunning", R"("quit")"}, {"quitTimeoutSeconds", "30"}, {"forceQuitAfterTimeout", "true"}}, ""},
        {{{"whenAppRunning", R"("kill")"}},
         R"(the policy P sets whenAppRunning to a text, which is not "wait", "quit", "fail" or "defer")"},
        {{{"whenAppRunning", "1"}},
         R"(the policy P sets whenAppRunning to a number, which is not "wait", "quit", "fail" or "defer")"},
        {{{"quitTimeoutSeconds", "-5"}},
         "the policy P sets quitTimeoutSeconds to a number, which is not a whole number of seconds"},
        {{{"quitTimeoutSeconds", "2.5"}},
         "the policy P sets quitTimeoutSeconds to a number, which is not a whole number of seconds"},
        {{{"forceQuitAfterTimeout", R"("yes")"}},
         "the policy P sets forceQuitAfterTimeout to a text, which is not true or false"},
        // A secret in the wrong place is named by its kind, never repeated.
        {{{"proxyUrl", R"(["http://installer-user:pa<ss7>@proxy:3128"])"}},
         "the policy P sets proxyUrl to a list, which is not a text"},
    };
    for (const auto& c : cases) {
        const auto policy = installer::parse_policy("P", c.values);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a policy that was accepted.
            EXPECT_TRUE(policy.has_value()) << policy.error().message();
        } else {
            ASSERT_FALSE(policy.has_value());
            EXPECT_EQ(policy.error().message(), c.error);
        }
    }
    const auto policy = installer::parse_policy("P", cases[0].values).value();
    EXPECT_EQ(policy.proxy_url, "http://proxy:3128");
    // The field is optional, and an empty optional does not equal false. This therefore proves
    // that the key was read as false, not merely that it was left unset.
    EXPECT_EQ(policy.bug_reports, false);
    EXPECT_EQ(policy.launch_after_install, true);
    // A key that the input does not name leaves its field empty instead of giving it a default.
    EXPECT_FALSE(policy.feed_url);
    // Looks the row up by its content, so rows may be added or moved. The test for an empty error
    // passes over the refused whenAppRunning rows, which begin with the same key.
    const auto quit_case = std::ranges::find_if(cases, [](const Case& c) {
        return !c.values.empty() && c.values[0].first == "whenAppRunning" && c.error.empty();
    });
    ASSERT_NE(quit_case, cases.end());
    const auto quitting = installer::parse_policy("P", quit_case->values).value();
    EXPECT_EQ(quitting.when_app_running, installer::WhenAppRunning::quit);
    EXPECT_EQ(quitting.quit_timeout_seconds, 30U);
    EXPECT_EQ(quitting.force_quit_after_timeout, true);
}

// A policy counts only where administrators write: the file and every folder above it owned by
// root (or, for the tests, whoever runs them) and writable by nobody else, with no link on the way.
TEST(Policy, IsReadOnlyWhereOnlyAnAdministratorCouldHaveWrittenIt)
{
    const bool root = ::geteuid() == 0;
    // The user ids accepted as owners. When root runs the tests both entries are 0, which changes
    // nothing.
    const std::vector<uid_t> owners{0, ::geteuid()};
    const std::string domain = "com.vellora.tonemill.installer";
    struct Case {
        std::string name;
        std::function<void(const fs::path& base)> change; // after a good policy is placed under base
        std::string error;                                // a part of the message; empty: the policy is read
        // Giving a file to another user takes root's rights, so these rows are skipped for an
        // ordinary user.
        bool needs_root = false;
    };
    // Builds a change that sets the mode of one path. The inner lambda copies relative and perms
    // because it runs long after this call has returned. An empty relative path means the base
    // folder itself.
    const auto mode = [&](const std::string& relative, fs::perms perms) {
        return [=](const fs::path& base) { fs::permissions(base / relative, perms); };
    };
    // The base folder may be writable by all if its sticky bit is set, since others then cannot
    // rename or remove what they do not own. Without that bit, write permission for the group
    // alone (0775) is enough to refuse it. Each row spoils one thing in a tree that is otherwise
    // good, so the message can be tied to that one cause.
    const std::vector<Case> cases = {
        {"as placed", [](const fs::path&) {}, ""},
        {"sticky shared base folder", mode("", fs::perms::all | fs::perms::sticky_bit), ""},
        {"file owned by another user",
         [&](const fs::path& base) { ASSERT_EQ(::chown((base / domain / "policy.json").c_str(), 65534, 0), 0); },
         "policy.json is owned by user 65534, not by root", true},
        {"folder owned by another user",
         [&](const fs::path& base) { ASSERT_EQ(::chown((base / domain).c_str(), 65534, 0), 0); },
         domain + " is owned by user 65534, not by root", true},
        {"file writable by all", mode(domain + "/policy.json", fs::perms(0666)),
         "policy.json is writable by others than its owner"},
        {"file writable by its group", mode(domain + "/policy.json", fs::perms(0664)),
         "policy.json is writable by others than its owner"},
        {"folder writable by all", mode(domain, fs::perms(0777)), domain + " is writable by others than its owner"},
        {"base folder writable by its group", mode("", fs::perms(0775)), "is writable by others than its owner"},
        {"file is a link",
         [&](const fs::path& base) {
             // The moved file keeps its owner and its 0644 mode, so the link is the only thing
             // left to refuse.
             fs::rename(base / domain / "policy.json", base / "elsewhere.json");
             fs::create_symlink(base / "elsewhere.json", base / domain / "policy.json");
         },
         "policy.json is a symbolic link"},
        {"not valid JSON, with a password in it",
         [&](const fs::path& base) {
             // The closing brace is left out, which makes the text invalid JSON. The mode is set
             // again after the write so that the refusal comes from the content and not from the
             // permissions.
             test_files::write_file(base / domain / "policy.json", R"({"proxyUrl": "http://u:pa<ss7>@p:1")");
             fs::permissions(base / domain / "policy.json", fs::perms(0644));
         },
         "is not valid JSON (at byte "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            continue;
        }
        // A new folder for each row, so that a changed mode, owner or link does not reach the next
        // one.
        const test_files::TempDir dir;
        const fs::path base = dir.path() / "xdg";
        test_files::write_file(base / domain / "policy.json", R"({"bugReports": false})");
        // Modes are set outright and not left to the umask: with a umask of 002, new folders would
        // be 0775 and even the row "as placed" would be refused. The temporary folder is set as
        // well, because the folders above the file are checked too.
        fs::permissions(base, fs::perms(0755));
        fs::permissions(base / domain, fs::perms(0755));
        fs::permissions(base / domain / "policy.json", fs::perms(0644));
        fs::permissions(dir.path(), fs::perms(0755));
        c.change(base);

        // The result has two layers: an error means that a policy was refused, and a value holding
        // an empty optional means that there is no policy file.
        const auto settings = installer::read_policy_file(base, domain, owners);
        if (c.error.empty()) {
            ASSERT_TRUE(settings.has_value()) << settings.error().message();
            ASSERT_TRUE(settings->has_value());
            EXPECT_EQ((*settings)->source, (base / domain / "policy.json").string());
            // The value comes back as the JSON text false, the form that parse_policy takes.
            EXPECT_EQ((*settings)->values, (std::vector<std::pair<std::string, std::string>>{{"bugReports", "false"}}));
        } else {
            ASSERT_FALSE(settings.has_value());
            EXPECT_NE(settings.error().message().find(c.error), std::string::npos) << settings.error().message();
            EXPECT_TRUE(
                settings.error().message().starts_with("the policy file " + (base / domain / "policy.json").string()))
                << settings.error().message();
            // Checked for every refused row, though it matters for the invalid JSON, where a
            // parser's own message might quote the input.
            EXPECT_EQ(settings.error().message().find("pa<ss7>"), std::string::npos);
        }
    }
    // A missing policy is no error, even when the base folder does not exist either.
    const test_files::TempDir empty;
    const auto none = installer::read_policy_file(empty.path() / "xdg", domain, owners);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->has_value());
}

// No environment variable points the installer at another policy (these tests read /etc/xdg).
TEST(Policy, NoEnvironmentVariableNamesWhereItIsRead)
{
    const test_files::TempDir dir;
    // A well-formed policy that would switch bug reports off if either variable were followed.
    test_files::write_file(dir.path() / "com.vellora.tonemill.installer" / "policy.json", R"({"bugReports": false})");
    // Both variables have to stay set until read_policy has returned, so these objects live to the
    // end of the test.
    const test_env::ScopedEnv folders("XDG_CONFIG_DIRS", dir.path().string());
    const test_env::ScopedEnv home("XDG_CONFIG_HOME", dir.path().string());
    const auto policy = installer::read_policy("com.vellora.tonemill");
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    EXPECT_FALSE(policy->bug_reports.has_value());
    // Even when the policy sets nothing, its source must not name the folder from the environment.
    EXPECT_EQ(policy->source.find(dir.path().string()), std::string::npos);
}

} // namespace
