#include "main/install_command.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "install/outcome.hpp"
#include "install/pipeline.hpp"
#include "main/command_line.hpp"
#include "main/identity.hpp"
#include "main/log_target.hpp"
#include "report/bug_report.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "util/bundle_version.hpp"
#include "util/installation_lock.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace installer {
namespace {

// Set while one run is between its start and its install_finished; the page may call again at once.
std::atomic<bool> RUNNING_INSTALL{false};

// A run that throws is a failed run like any other: the page hears of it and may Retry, instead of
// the flag staying set for good.
support::Result<void> run_install_guarded(EventSink& app, const Run& run)
{
    try {
        return run_install(app, run);
    } catch (const std::exception& error) {
        return support::fail("{}", error.what());
    } catch (...) {
        return support::fail("the installation stopped on an unknown error");
    }
}

// Everything that must hold before a file of the run is touched: names that stay inside the
// folders they name, and no other installation of this user going on. The lock lives as long as
// the returned value.
support::Result<util::InstallationLock> prepare_run(const Run& run)
{
    const AppInfo& info = run.info;
    if (auto checked = util::check_plain_name("name", info.name); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = util::check_plain_name("appId", info.app_id); !checked) {
        return std::unexpected(checked.error());
    }
    const auto& data_dir = run.data_dir;
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    if (auto made = util::make_dir_exist(*data_dir); !made) {
        return std::unexpected(made.error());
    }
    return util::InstallationLock::acquire(*data_dir);
}

// How long a silent run waits for its outcome report before its process ends.
constexpr std::chrono::seconds outcome_wait{3};

// The run's outcome report, unless the policy or the build has none. The installed version is
// read before anything is replaced.
std::shared_ptr<OutcomeReport> begin_outcome(const Run& run, RunMode mode, bool holds_data_folder)
{
    const auto data_dir = holds_data_folder && run.data_dir ? std::optional(*run.data_dir) : std::nullopt;
    if (!run.policy.outcome_reports.value_or(true)) {
        // Switched off: nothing an earlier run kept goes out either.
        if (data_dir) {
            std::error_code error;
            std::filesystem::remove(*data_dir / outcome_pending_file, error);
        }
        return nullptr;
    }
    const auto bundle = run.bundle();
    return OutcomeReport::begin(outcome_url(), data_dir, run.http,
                                {.installer_version = std::string(identity::version),
                                 .app_id = run.info.app_id,
                                 .mode = mode == RunMode::silent ? "silent" : "window",
                                 .previous_version = bundle ? util::read_bundle_version(*bundle) : std::nullopt});
}

} // namespace

support::Result<void> run_installation(EventSink& app, const Run& run, RunMode mode)
{
    const auto log = support::log::get(log_target);
    const std::string version(identity::version);
    const AppInfo& info = run.info;
    const bool reports_allowed = run.policy.bug_reports.value_or(true);

    // Fetched in the background, once per call; a failure before it arrives simply goes unreported.
    auto report_server_url = std::make_shared<report::ReportServerUrl>();
    if (reports_allowed) {
        (void)support::spawn([report_server_url, app_id = info.app_id, version, sign_in = run.http.sign_in] {
            report::run_bug_report_config_task(report_server_url, app_id, version, report::bug_report_config_url(),
                                               {.sign_in = sign_in});
        });
    }
    log->info("install {}/{}/{}, name: {}, {}, feed {}", info.business, info.product, info.brand, info.name,
              info.app_id, info.feed_url);

    auto lock = prepare_run(run);
    // Begun under the lock only, since the kept report of another run going on is not this one's.
    const auto outcome = begin_outcome(run, mode, lock.has_value());
    const auto end_outcome = [&](const support::Result<void>& result) {
        if (!outcome) {
            return;
        }
        const auto kind = result ? std::nullopt : std::optional(result.error().kind());
        std::optional<int> exit_status;
        if (mode == RunMode::silent) {
            exit_status = static_cast<int>(result ? ExitStatus::installed : exit_status_of(*kind));
        }
        outcome->end({.success = result.has_value(), .kind = kind, .exit_status = exit_status});
        // A silent run's process ends when this returns; the window's lives on for the page.
        if (mode == RunMode::silent) {
            outcome->wait(outcome_wait);
        }
    };
    if (!lock) {
        // Nothing was touched; a name that is no plain name would also lead the report astray.
        log->error("failed to install app: {}", lock.error());
        end_outcome(std::unexpected(lock.error()));
        return std::unexpected(lock.error());
    }
    Run noted = run;
    std::optional<RecordingSink> recording;
    if (outcome) {
        noted.record = outcome->record();
        recording.emplace(app, outcome->record());
    }
    auto installed = run_install_guarded(recording ? static_cast<EventSink&>(*recording) : app, noted);
    {
        auto released = std::move(*lock);
    }
    end_outcome(installed);
    if (!installed) {
        log->error("failed to install app: {}", installed.error());
        if (reports_allowed) {
            (void)report::report_failure_if_configured(*report_server_url, info.app_id, info.name, version,
                                                       {.sign_in = run.http.sign_in});
        }
    }
    return installed;
}

void install(EventSink& app, const RunSetup& setup, AppInfo arguments)
{
    if (RUNNING_INSTALL.exchange(true)) {
        return;
    }
    if (setup.policy_error) {
        support::log::get(log_target)->error("failed to install app: {}", *setup.policy_error);
        RUNNING_INSTALL.store(false);
        send_install_finished(app, InstallResult{true, setup.policy_error->message()});
        return;
    }
    const Run run = setup.run_for(std::move(arguments));
    if (setup.prompt) {
        setup.prompt->begin_installation();
    }
    // Released before the page hears of the end, so that a Retry it starts is not refused; the
    // page is told only after the report was attempted, so it never races the upload.
    auto installed = run_installation(app, run);
    // Down before the page hears of the end too: a Retry that comes before this thread runs on
    // would otherwise be dropped as a second run, and the page would wait for it for ever.
    RUNNING_INSTALL.store(false);
    if (!installed) {
        send_install_finished(app, InstallResult{true, installed.error().message()});
        return;
    }
    send_install_finished(app, InstallResult{false, std::nullopt});
    if (run.policy.launch_after_install.value_or(true)) {
        (void)open_installed(run);
    }
}

std::optional<std::string> open_installed(const Run& run)
{
    if (::geteuid() == 0) {
        std::string why = "the app was not opened: the installer runs as root";
        support::log::get(log_target)->info("{}", why);
        return why;
    }
    if (const auto bundle = run.bundle()) {
        util::open_installed_app(*bundle);
    }
    return std::nullopt;
}

} // namespace installer
