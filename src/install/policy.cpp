#include "install/policy.hpp"

#include <nlohmann/json.hpp>

#include "util/platform.hpp"

namespace installer {

const std::vector<std::string>& policy_keys()
{
    static const std::vector<std::string> keys = {"proxyUrl", "proxyPacUrl", "bugReports", "launchAfterInstall",
                                                  "feedUrl"};
    return keys;
}

support::Result<Policy> parse_policy(const std::string& source,
                                     const std::vector<std::pair<std::string, std::string>>& values)
{
    Policy policy;
    policy.source = source;
    for (const auto& [key, text] : values) {
        const auto value = nlohmann::json::parse(text, nullptr, false);
        const auto wrong = [&](std::string_view type) {
            return support::fail("the policy {} sets {} to {}, which is not {}", source, key, text, type);
        };
        if (key == "proxyUrl" || key == "proxyPacUrl" || key == "feedUrl") {
            if (!value.is_string()) {
                return wrong("a text");
            }
            auto& slot = key == "proxyUrl"  ? policy.proxy_url
                         : key == "feedUrl" ? policy.feed_url
                                            : policy.proxy_pac_url;
            slot = value.get<std::string>();
        } else if (key == "bugReports" || key == "launchAfterInstall") {
            if (!value.is_boolean()) {
                return wrong("true or false");
            }
            (key == "bugReports" ? policy.bug_reports : policy.launch_after_install) = value.get<bool>();
        } else {
            // A misspelt key would otherwise leave the administrator's choice silently unapplied.
            return support::fail("the policy {} sets {}, which is no policy key of this installer", source, key);
        }
    }
    return policy;
}

support::Result<Policy> read_policy(std::string_view app_id)
{
    auto settings = util::managed_settings(std::string(app_id) + ".installer", policy_keys());
    if (!settings) {
        return std::unexpected(settings.error().or_kind(support::FailureKind::policy));
    }
    if (!*settings) {
        return Policy{};
    }
    return support::or_kind(parse_policy((*settings)->source, (*settings)->values), support::FailureKind::policy);
}

} // namespace installer
