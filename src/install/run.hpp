// One installation as a value: everything a run depends on, chosen once by whoever starts it (the
// window's install command or a silent run) and passed down. Nothing below reads the command line,
// the policy or the process's sign-in from anywhere else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "install/app_info.hpp"
#include "install/bundle_swap.hpp"
#include "install/http_client.hpp"
#include "install/policy.hpp"
#include "install/run_record.hpp"
#include "parser/feed.hpp"
#include "support/error.hpp"

namespace installer {

struct Run {
    // The product, with the feed URL already chosen: the policy's, else --feed-url, else FEED_URL,
    // else the page's.
    AppInfo info;
    Policy policy;
    InstallTools tools;
    HttpProfile http;
    // What every feed and every digest taken from a feed must pass; a build whose key cannot be read
    // holds the reason, and its runs fail before any feed is read.
    support::Result<parser::FeedTrust> trust = parser::FeedTrust{};
    // Where the app goes and where the product's data lives; a folder that cannot be found fails
    // the step that needs it.
    support::Result<std::filesystem::path> apps_dir = std::filesystem::path();
    support::Result<std::filesystem::path> data_dir = std::filesystem::path();
    // Where the run notes what it did for the outcome report; none: nothing is noted.
    std::shared_ptr<RunRecord> record;
    // Nobody watches the run (a silent one): a running app is waited for instead of shown.
    bool unattended = false;

    // A run of `info` with no policy, nobody to sign in, unsigned releases and the user's own
    // folders: what tests and tools start from.
    [[nodiscard]] static Run of(AppInfo info, InstallTools tools = {});

    // The folder that keeps downloads between runs, inside the data folder.
    [[nodiscard]] support::Result<std::filesystem::path> cache_dir() const;
    // The folder of the product's components, inside the data folder.
    [[nodiscard]] support::Result<std::filesystem::path> component_dir() const;
    [[nodiscard]] support::Result<std::filesystem::path> bundle() const;
};

} // namespace installer
