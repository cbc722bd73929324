// Bug reports: asking the configuration endpoint where reports go, and uploading the installer's
// gzip-compressed log there after a failed installation. Blocking calls, for worker tasks; every
// failure is a value (or a log line) and never changes the outcome of the installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/http.hpp"

namespace report {

// The configuration endpoint's answer. Only version 2 with a non-empty server_url is used.
struct BugReportConfig {
    std::uint32_t version = 0;
    std::string server_url;

    friend bool operator==(const BugReportConfig&, const BugReportConfig&) = default;
};

// Reads the JSON answer: both keys required, other keys ignored, version a whole number that
// fits 32 bits unsigned. Does not judge the values; get_bug_report_config does.
[[nodiscard]] support::Result<BugReportConfig> parse_bug_report_config(std::string_view body);

// How a report's requests go: an unresponsive report server must not hold back the end of a
// failed installation, and a proxy that asks gets what the user gave the installer for it.
struct RequestOptions {
    std::chrono::seconds connect{30};
    std::chrono::seconds total{60};
    std::shared_ptr<support::http::ProxySignIn> sign_in = nullptr;
};

// The log goes only where it is no less protected than the configuration that named the server:
// a configuration fetched over https must name an https report server.
[[nodiscard]] support::Result<void> check_report_server(std::string_view config_url, std::string_view server_url);

// "https://<configured host>/bugreport/BugReport.php", or the value of BUG_REPORT_CONFIG_URL
// when that is set and not empty (local servers for the demo and the end-to-end tests).
[[nodiscard]] std::string bug_report_config_url();

// GET <config_url>?appIdentifier=<app_id>.installer&versionNubmer=<version>&reqType=getconfig.
// Fails with the HTTP client's error, with "Failed to get bug report config" for a refused
// answer, or with what is wrong in a body that is not a BugReportConfig; a body past 64 KiB is one,
// and is not received beyond that.
[[nodiscard]] support::Result<BugReportConfig> get_bug_report_config(
    std::string_view app_id, std::string_view installer_version,
    const std::string& config_url = bug_report_config_url(), RequestOptions limits = {});

// The report server's address for one install call. The configuration task stores it once,
// waiting for the lock; the install command only ever tries the lock, and holds it while uploading.
class ReportServerUrl {
public:
    // Waits for the lock, replaces the text and runs `then` before letting go, so what `then` logs
    // comes before anything a failure that finds this URL logs.
    void store(std::string url, const std::function<void()>& then = {});

    // Never waits: the returned lock does not own the mutex when another holder has it.
    [[nodiscard]] std::unique_lock<std::mutex> try_lock();

    // The text, read under a lock obtained from try_lock().
    [[nodiscard]] const std::string& url(const std::unique_lock<std::mutex>& held) const;

private:
    std::mutex mutex_;
    std::string url_;
};

// The body of the background task that each install call starts and never waits for: fetches
// the configuration and stores its server_url, announcing it under the install command's target
// ("online_installer"). Failures end it quietly.
void run_bug_report_config_task(std::shared_ptr<ReportServerUrl> report_server_url, std::string app_id,
                                std::string installer_version, std::string config_url = bug_report_config_url(),
                                RequestOptions limits = {});

// $HOME/Library/Logs/<app_id>.installer/<name> Installer.log; nothing when HOME is not set.
[[nodiscard]] std::optional<std::filesystem::path> report_log_file_path(std::string_view app_id, std::string_view name);

// A fresh random version 4 UUID, 36 characters, lower case, hyphenated.
[[nodiscard]] support::Result<std::string> new_guid();

// Compresses the log file and posts it with the identifying form fields. Success also when
// there is no log to send; an answer outside 200-299 is logged, never retried.
[[nodiscard]] support::Result<void> report_error_to_server(std::string_view server_url, std::string_view app_id,
                                                           std::string_view name, std::string_view installer_version,
                                                           RequestOptions limits = {});

// What the install command does after a failed run, before it tells the page: report when the
// server's address is already known and nobody holds it, else skip at once. Logs "report error
// to <url>" under "online_installer" and uploads holding the lock. True when a report was attempted.
bool report_failure_if_configured(ReportServerUrl& report_server_url, std::string_view app_id, std::string_view name,
                                  std::string_view installer_version, RequestOptions limits = {});

} // namespace report
