#include "main/run_setup.hpp"

#include "install/feed_trust.hpp"
#include "main/feed_url.hpp"
#include "main/identity.hpp"
#include "main/log_target.hpp"
#include "support/log.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/signature.hpp"

namespace installer {

RunSetup RunSetup::for_window(const CommandLine& line, Policy policy)
{
    RunSetup setup{.feed_url_argument = line.feed_url, .policy = std::move(policy)};
    setup.http = http_profile(setup.policy, nullptr);
    return setup;
}

RunSetup RunSetup::for_silent(const CommandLine& line, Policy policy)
{
    RunSetup setup = for_window(line, std::move(policy));
    setup.tools.ask_for_rights = false;
    return setup;
}

void RunSetup::with_prompt(std::shared_ptr<ProxySignInPrompt> window_prompt)
{
    prompt = std::move(window_prompt);
    // Every proxy of a script that came over plain http could be anybody's: none is offered a password.
    const bool script_may_ask = !http.proxy_script || http.proxy_script->offers_sign_in();
    http.sign_in = script_may_ask ? prompt : nullptr;
}

Run RunSetup::run_for(AppInfo page_info) const
{
    Run run;
    run.info = std::move(page_info);
    if (auto feed_url = get_feed_url_from_env(feed_url_argument)) {
        run.info.feed_url = std::move(*feed_url);
    }
    const auto key = util::built_in_signing_key();
    // A development build must never pass for one that checks what it installs.
    if (key && !key->has_value()) {
        support::log::get(log_target)->info("this build checks no signature: it has no maker's key built in");
    }
    // An administrator's feed is honoured only where every feed must be signed by the maker.
    if (policy.feed_url) {
        if (key && key->has_value()) {
            run.info.feed_url = *policy.feed_url;
        } else {
            support::log::get(log_target)->info("the policy's feed is ignored: this build checks no signature");
        }
    }
    // Signatures are bound to the product this installer was built for, whatever the page says.
    run.trust = checked_feed_trust(key, identity::app_id);
    run.policy = policy;
    run.tools = tools;
    run.http = http;
    run.apps_dir = util::applications_dir();
    run.data_dir = util::get_appdata_dir(run.info.name);
    return run;
}

} // namespace installer
