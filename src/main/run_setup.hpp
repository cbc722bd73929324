// What every run of this process shares, settled once at start from the command line, the managed
// policy and the way of running; each install call makes its Run from it and the page's texts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "install/app_info.hpp"
#include "install/policy.hpp"
#include "install/proxy_sign_in.hpp"
#include "install/run.hpp"
#include "main/command_line.hpp"

namespace installer {

struct RunSetup {
    // The URL given after --feed-url.
    std::optional<std::string> feed_url_argument;
    Policy policy;
    InstallTools tools;
    HttpProfile http;
    // The window's sign-in at proxies, which the page answers; none in a silent run.
    std::shared_ptr<ProxySignInPrompt> prompt;
    // A policy that could not be read: the window still opens, and every install call fails with
    // this, so a person who started the installer sees why.
    std::optional<support::Error> policy_error;

    // For the window, whose page asks for sign-ins once it is up (with_prompt).
    [[nodiscard]] static RunSetup for_window(const CommandLine& line, Policy policy);
    // For a silent run: nobody to ask for a sign-in or for administrator rights.
    [[nodiscard]] static RunSetup for_silent(const CommandLine& line, Policy policy);

    void with_prompt(std::shared_ptr<ProxySignInPrompt> window_prompt);

    // The run of `page_info`, the feed URL chosen: the policy's (in a build that checks
    // signatures), else --feed-url, else FEED_URL, else the page's. Reads FEED_URL and the folders.
    [[nodiscard]] Run run_for(AppInfo page_info) const;

    [[nodiscard]] bool failure_reports_allowed() const { return policy.bug_reports.value_or(true); }
};

} // namespace installer
