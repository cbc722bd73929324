#include "main/install_command.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "install/pipeline.hpp"
#include "install/policy.hpp"
#include "install/proxy_sign_in.hpp"
#include "main/feed_url.hpp"
#include "main/identity.hpp"
#include "main/log_target.hpp"
#include "parser/feed.hpp"
#include "report/bug_report.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "util/installation_lock.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/signature.hpp"

namespace installer {
namespace {

// Set while one run is between its start and its install_finished; the page may call again at once.
std::atomic<bool> RUNNING_INSTALL{false};

// A run that throws is a failed run like any other: the page hears of it and may Retry, instead of
// the flag staying set for good.
support::Result<void> run_install_guarded(EventSink& app, const AppInfo& info, const InstallTools& tools)
{
    try {
        return run_install(app, info, tools);
    } catch (const std::exception& error) {
        return support::fail("{}", error.what());
    } catch (...) {
        return support::fail("the installation stopped on an unknown error");
    }
}

// Everything that must hold before a file of the run is touched: names that stay inside the
// folders they name, and no other installation of this user going on. The lock lives as long as
// the returned value.
support::Result<util::InstallationLock> prepare_run(const AppInfo& info)
{
    if (auto checked = util::check_plain_name("name", info.name); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = util::check_plain_name("appId", info.app_id); !checked) {
        return std::unexpected(checked.error());
    }
    const auto data_dir = util::get_appdata_dir(info.name);
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    if (auto made = util::make_dir_exist(*data_dir); !made) {
        return std::unexpected(made.error());
    }
    return util::InstallationLock::acquire(*data_dir);
}

} // namespace

bool failure_reports_allowed()
{
    return policy().bug_reports.value_or(true);
}

AppInfo effective_app_info(AppInfo info)
{
    if (auto feed_url = get_feed_url_from_env()) {
        info.feed_url = std::move(*feed_url);
    }
    // An administrator's feed is honoured only where every feed must be signed by the maker.
    if (const auto& managed = policy().feed_url) {
        if (const auto key = util::built_in_signing_key(); key && key->has_value()) {
            info.feed_url = *managed;
        } else {
            support::log::get(log_target)->info("the policy's feed is ignored: this build checks no signature");
        }
    }
    return info;
}

support::Result<void> run_installation(EventSink& app, const AppInfo& info, const InstallTools& tools)
{
    const auto log = support::log::get(log_target);
    const std::string version(identity::version);

    // Fetched in the background, once per call; a failure before it arrives simply goes unreported.
    auto report_server_url = std::make_shared<report::ReportServerUrl>();
    if (failure_reports_allowed()) {
        (void)support::spawn([report_server_url, app_id = info.app_id, version] {
            report::run_bug_report_config_task(report_server_url, app_id, version);
        });
    }
    log->info("install {}/{}/{}, name: {}, {}, feed {}", info.business, info.product, info.brand, info.name,
              info.app_id, info.feed_url);

    auto lock = prepare_run(info);
    if (!lock) {
        // Nothing was touched; a name that is no plain name would also lead the report astray.
        log->error("failed to install app: {}", lock.error());
        return std::unexpected(lock.error());
    }
    support::http::forget_proxy_refusal();
    auto installed = run_install_guarded(app, info, tools);
    // A feed that never answered because a proxy wants a sign-in: the proxy is what to fix.
    if (const auto refusal = support::http::last_proxy_refusal();
        refusal && !installed && installed.error().message() == parser::feed_failure_message) {
        installed = support::fail("{} ({})", installed.error().message(), *refusal);
    }
    {
        auto released = std::move(*lock);
    }
    if (!installed) {
        log->error("failed to install app: {}", installed.error());
        if (failure_reports_allowed()) {
            (void)report::report_failure_if_configured(*report_server_url, info.app_id, info.name, version);
        }
    }
    return installed;
}

void install(EventSink& app, AppInfo arguments)
{
    if (RUNNING_INSTALL.exchange(true)) {
        return;
    }
    const AppInfo info = effective_app_info(std::move(arguments));
    if (const auto prompt = proxy_sign_in_prompt()) {
        prompt->begin_installation();
    }
    // Released before the page hears of the end, so that a Retry it starts is not refused; the
    // page is told only after the report was attempted, so it never races the upload.
    auto installed = run_installation(app, info, {});
    // Down before the page hears of the end too: a Retry that comes before this thread runs on
    // would otherwise be dropped as a second run, and the page would wait for it for ever.
    RUNNING_INSTALL.store(false);
    if (!installed) {
        send_install_finished(app, InstallResult{true, installed.error().message()});
        return;
    }
    send_install_finished(app, InstallResult{false, std::nullopt});
    if (policy().launch_after_install.value_or(true)) {
        open_installed(info);
    }
}

void open_installed(const AppInfo& info)
{
    if (const auto apps_dir = util::applications_dir()) {
        util::open_installed_app(*apps_dir / (info.name + ".app"));
    }
}

} // namespace installer
