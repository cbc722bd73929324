/*
 * Finds the settings an administrator enforces and turns them into a typed Policy or a single
 * error. read_policy picks the platform's source: managed settings on Apple systems, a JSON file
 * elsewhere. Both yield a source name and pairs of key and JSON text, which parse_policy checks
 * one by one. The first bad pair ends the parse, so a caller gets the whole policy or none of it.
 * A key left out stays an empty optional, which lets later code tell "not set" from a set false or
 * zero.
 */
#include "install/policy.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "brand/build_settings.hpp"
#include "install/policy_file.hpp"
#include "util/platform.hpp"

namespace installer {

// Built once, at the first call, and handed out by reference for the life of the process.
// parse_policy compares keys with its own literals and does not consult this list, so a new key
// has to be added in both places.
const std::vector<std::string>& policy_keys()
{
    static const std::vector<std::string> keys = {
        "proxyUrl",       "proxyPacUrl",    "bugReports",         "launchAfterInstall",
        "feedUrl",        "whenAppRunning", "quitTimeoutSeconds", "forceQuitAfterTimeout",
        "maxFeedAgeDays", "outcomeReports"};
    return keys;
}

namespace {

// Compares with to_text's words, so each word is spelled in one place. The match is exact: "wait"
// is found, "Wait" is not. A new enumerator must join the list here too, or its word is refused.
std::optional<WhenAppRunning> when_app_running_from(std::string_view text)
{
    for (const auto choice :
         {WhenAppRunning::wait, WhenAppRunning::quit, WhenAppRunning::fail, WhenAppRunning::defer}) {
        if (text == to_text(choice)) {
            return choice;
        }
    }
    return std::nullopt;
}

// What a value is, for a message that must not repeat it.
std::string_view kind_of(const nlohmann::json& value)
{
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return "a text";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "a number";
        case nlohmann::json::value_t::object:
            return "an object";
        case nlohmann::json::value_t::array:
            return "a list";
        case nlohmann::json::value_t::null:
            return "null";
        // Reached by the discarded value that parse_policy gets for text that does not parse.
        default:
            return "something that is not JSON";
    }
}

} // namespace

std::string_view to_text(WhenAppRunning choice)
{
    switch (choice) {
        case WhenAppRunning::wait:
            return "wait";
        case WhenAppRunning::quit:
            return "quit";
        case WhenAppRunning::fail:
            return "fail";
        case WhenAppRunning::defer:
            return "defer";
    }
    return "wait";
}

support::Result<Policy> parse_policy(const std::string& source,
                                     const std::vector<std::pair<std::string, std::string>>& values)
{
    Policy policy;
    policy.source = source;
    for (const auto& [key, text] : values) {
        // The false turns exceptions off: broken text becomes a discarded value, which fails the
        // type check of any known key below and so ends in wrong().
        const auto value = nlohmann::json::parse(text, nullptr, false);
        // Named by its kind only: the value may be a password, and the message reaches logs and screens.
        const auto wrong = [&](std::string_view type) {
            return support::fail("the policy {} sets {} to {}, which is not {}", source, key, kind_of(value), type);
        };
        if (key == "proxyUrl" || key == "proxyPacUrl" || key == "feedUrl") {
            if (!value.is_string()) {
                return wrong("a text");
            }
            // The last arm takes whatever the condition above lets through. A further text key
            // added to that condition alone would land in proxy_pac_url; the chain of booleans
            // below works the same way.
            auto& slot = key == "proxyUrl"  ? policy.proxy_url
                         : key == "feedUrl" ? policy.feed_url
                                            : policy.proxy_pac_url;
            slot = value.get<std::string>();
        } else if (key == "bugReports" || key == "launchAfterInstall" || key == "forceQuitAfterTimeout" ||
                   key == "outcomeReports") {
            if (!value.is_boolean()) {
                return wrong("true or false");
            }
            (key == "bugReports"           ? policy.bug_reports
             : key == "launchAfterInstall" ? policy.launch_after_install
             : key == "outcomeReports"     ? policy.outcome_reports
                                           : policy.force_quit_after_timeout) = value.get<bool>();
        } else if (key == "whenAppRunning") {
            // Anything but a string is looked up as an empty text, which is none of the four
            // words, so a wrong type and an unknown word share one error.
            const auto choice = when_app_running_from(value.is_string() ? value.get<std::string>() : std::string());
            if (!choice) {
                return wrong("\"wait\", \"quit\", \"fail\" or \"defer\"");
            }
            policy.when_app_running = *choice;
        } else if (key == "quitTimeoutSeconds") {
            // The parser marks 30 as unsigned, but -1 as a signed integer and 30.0 as a float, so
            // both of those are refused. No upper limit is set here; settle_running_app caps the
            // value when it uses it.
            if (!value.is_number_unsigned()) {
                return wrong("a whole number of seconds");
            }
            policy.quit_timeout_seconds = value.get<std::uint64_t>();
        } else if (key == "maxFeedAgeDays") {
            // The type is tested first, so the comparison sees the true number. With at most 3650
            // let through, the narrowing to int below cannot overflow.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 3650) {
                return wrong("a whole number of days from 0 to 3650");
            }
            policy.max_feed_age_days = value.get<int>();
        } else {
            // A misspelt key would otherwise leave the administrator's choice silently unapplied.
            return support::fail("the policy {} sets {}, which is no policy key of this installer", source, key);
        }
    }
    return policy;
}

support::Result<Policy> read_policy(std::string_view app_id)
{
    const std::string domain = std::string(app_id) + ".installer";
#ifdef __APPLE__
    auto settings = util::managed_settings(domain, policy_keys());
#else
    // Only where administrators write: no environment variable names another folder. A test build's
    // own folder is written by whoever runs the tests.
    const bool test_build = !brand::policy_directory.empty();
    // A test build also accepts files owned by the user it runs as; otherwise root is the one
    // accepted owner.
    auto settings = read_policy_file(test_build ? std::filesystem::path(brand::policy_directory) : "/etc/xdg", domain,
                                     test_build ? std::vector<uid_t>{0, ::geteuid()} : std::vector<uid_t>{0});
#endif
    if (!settings) {
        return std::unexpected(settings.error().or_kind(support::FailureKind::policy));
    }
    // Two layers: the outer result says whether reading worked, the inner optional whether a
    // policy exists. No policy is a success with nothing set.
    if (!*settings) {
        return Policy{};
    }
    return support::or_kind(parse_policy((*settings)->source, (*settings)->values), support::FailureKind::policy);
}

} // namespace installer
