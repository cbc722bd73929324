#include "report/bug_report.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "report/compress.hpp"
#include "support/log.hpp"

namespace report {
namespace {

const std::string report_target = "online_installer::report";
// The install command's own lines around the report share its target.
const std::string install_target = "online_installer";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(report_target);
}

std::string installer_identifier(std::string_view app_id)
{
    return std::string(app_id) + ".installer";
}

} // namespace

support::Result<BugReportConfig> parse_bug_report_config(std::string_view body)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return support::fail("the bug report config is not valid JSON: {}", error.what());
    }
    if (!document.is_object()) {
        return support::fail("the bug report config is not a JSON object");
    }
    const auto version = document.find("version");
    if (version == document.end()) {
        return support::fail("the bug report config has no \"version\"");
    }
    // Only an integer literal counts: nlohmann reads 2.0, 1e0 and numbers past 64 bits as floats.
    if (!version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return support::fail(
            "the bug report config's version is not a whole number from 0 to 4294967295: {}",
            version->dump());
    }
    const auto server_url = document.find("server_url");
    if (server_url == document.end()) {
        return support::fail("the bug report config has no \"server_url\"");
    }
    if (!server_url->is_string()) {
        return support::fail("the bug report config's server_url is not a text: {}",
                             server_url->dump());
    }
    return BugReportConfig{static_cast<std::uint32_t>(version->get<std::uint64_t>()),
                           server_url->get<std::string>()};
}

std::string bug_report_config_url()
{
    if (const char* override_url = std::getenv("BUG_REPORT_CONFIG_URL");
        override_url != nullptr && *override_url != '\0') {
        return override_url;
    }
    return "https://" INSTALLER_REPORT_CONFIG_HOST "/bugreport/BugReport.php";
}

void ReportServerUrl::store(std::string url)
{
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

std::unique_lock<std::mutex> ReportServerUrl::try_lock()
{
    return std::unique_lock(mutex_, std::try_to_lock);
}

const std::string& ReportServerUrl::url(const std::unique_lock<std::mutex>&) const
{
    return url_;
}

std::optional<std::filesystem::path> report_log_file_path(std::string_view app_id,
                                                          std::string_view name)
{
    // The same rule the log set-up uses to place the file, so both find one path.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / "Library" / "Logs" / installer_identifier(app_id) /
           (std::string(name) + " Installer.log");
}

support::Result<std::string> new_guid()
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return support::fail("could not generate random bytes for the report's guid");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

} // namespace report
