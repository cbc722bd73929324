#include "report/bug_report.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "brand/build_settings.hpp"
#include "report/compress.hpp"
#include "report/log_target.hpp"
#include "support/env.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "util/system_proxy.hpp"

namespace report {

namespace {

// The answer is two short fields; anything near this size is not one.
constexpr std::size_t config_body_limit = 64 * 1024;
// The install command's own lines around the report share its target.
const std::string_view install_target = "online_installer";

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

std::string installer_identifier(std::string_view app_id)
{
    return std::string(app_id) + ".installer";
}

std::optional<std::string> scheme_proxy(std::string_view scheme)
{
    if (scheme == "http") {
        return support::env::non_empty("HTTP_PROXY").or_else([] { return support::env::non_empty("http_proxy"); });
    }
    return support::env::non_empty("HTTPS_PROXY").or_else([] { return support::env::non_empty("https_proxy"); });
}

// A fresh client with the library's defaults (no User-Agent) plus the time limits. Proxies come
// from the environment, each scheme's own variable first. curl reads http_proxy, HTTPS_PROXY,
// https_proxy, ALL_PROXY and NO_PROXY by itself but never upper-case HTTP_PROXY, so a scheme
// with its own variable gets it configured here; curl still applies NO_PROXY to it, and a
// scheme without one is left to curl's lookup, ALL_PROXY included.
support::Result<support::http::Client> make_client(const support::Url& url, RequestOptions limits)
{
    support::http::ClientConfig config;
    config.connect_timeout = limits.connect;
    config.total_timeout = limits.total;
    config.trust_anchors = brand::trust_anchors_file();
    config.sign_in = limits.sign_in;
    if (scheme_proxy(url.scheme())) {
        // Both are set so that a redirect to the other scheme still finds its proxy.
        config.http_proxy = scheme_proxy("http");
        config.https_proxy = scheme_proxy("https");
    } else {
        util::add_system_proxies(config);
    }
    return support::http::Client::create(std::move(config));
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
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return support::fail("the bug report config's version is not a whole number from 0 to 4294967295: {}",
                             version->dump());
    }
    const auto server_url = document.find("server_url");
    if (server_url == document.end()) {
        return support::fail("the bug report config has no \"server_url\"");
    }
    if (!server_url->is_string()) {
        return support::fail("the bug report config's server_url is not a text: {}", server_url->dump());
    }
    return BugReportConfig{static_cast<std::uint32_t>(version->get<std::uint64_t>()), server_url->get<std::string>()};
}

support::Result<BugReportConfig> get_bug_report_config(std::string_view app_id, std::string_view installer_version,
                                                       const std::string& config_url, RequestOptions limits)
{
    const std::string identifier = installer_identifier(app_id);
    logger()->info("start get bug report config, {}, {}", identifier, installer_version);

    auto url = support::Url::parse(config_url);
    if (!url) {
        return support::fail("invalid bug report config URL \"{}\": {}", config_url, url.error().message());
    }
    url->append_query_pair("appIdentifier", identifier);
    url->append_query_pair("versionNubmer", installer_version);
    url->append_query_pair("reqType", "getconfig");

    auto client = make_client(*url, limits);
    if (!client) {
        return std::unexpected(client.error());
    }
    const auto success = [](int status) { return status >= 200 && status <= 299; };
    support::http::BoundedBody body(config_body_limit);
    // The status is judged before the body: an error page with a valid-looking body is refused,
    // so its body is not even read.
    const auto head = client->send(
        {.url = url->href()}, [&](const support::http::ResponseHead& received) { return success(received.status); },
        body.handler());
    if (!head) {
        return std::unexpected(head.error().to_error());
    }
    if (success(head->status)) {
        if (body.overflowed()) {
            const std::string reason = "the bug report config is larger than 64 KiB";
            logger()->info("invalid bug report config: {}", reason);
            return support::fail("{}", reason);
        }
        auto config = parse_bug_report_config(body.take());
        if (!config) {
            logger()->info("invalid bug report config: {}", config.error().message());
            return std::unexpected(config.error());
        }
        if (auto checked = check_report_server(url->href(), config->server_url); !checked) {
            logger()->info("invalid bug report config: {}", checked.error().message());
            return std::unexpected(checked.error());
        }
        if (config->version == 2 && !config->server_url.empty()) {
            return config;
        }
    }
    logger()->info("Failed to get bug report config");
    return support::fail("Failed to get bug report config");
}

void run_bug_report_config_task(std::shared_ptr<ReportServerUrl> report_server_url, std::string app_id,
                                std::string installer_version, std::string config_url, RequestOptions limits)
{
    auto config = get_bug_report_config(app_id, installer_version, config_url, limits);
    if (!config) {
        return;
    }
    const auto log = support::log::get(install_target);
    log->info("get report url: {}", config->server_url);
    report_server_url->store(std::move(config->server_url), [&log] { log->info("success get bug report config"); });
}

support::Result<void> check_report_server(std::string_view config_url, std::string_view server_url)
{
    if (config_url.starts_with("https:") && !server_url.starts_with("https:")) {
        return support::fail("the bug report server {} is not https, but its configuration came over https",
                             server_url);
    }
    return {};
}

std::string bug_report_config_url()
{
    if (auto override_url = support::env::non_empty("BUG_REPORT_CONFIG_URL")) {
        return std::move(*override_url);
    }
    return fmt::format("https://{}/bugreport/BugReport.php", brand::report_config_host);
}

void ReportServerUrl::store(std::string url, const std::function<void()>& then)
{
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
    if (then) {
        then();
    }
}

std::unique_lock<std::mutex> ReportServerUrl::try_lock()
{
    return std::unique_lock(mutex_, std::try_to_lock);
}

const std::string& ReportServerUrl::url(const std::unique_lock<std::mutex>&) const
{
    return url_;
}

std::optional<std::filesystem::path> report_log_file_path(std::string_view app_id, std::string_view name)
{
    // The same rule the log set-up uses to place the file, so both find one path.
    const auto home = support::env::non_empty("HOME");
    if (!home) {
        return std::nullopt;
    }
    return std::filesystem::path(*home) / "Library" / "Logs" / installer_identifier(app_id) /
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

support::Result<void> report_error_to_server(std::string_view server_url, std::string_view app_id,
                                             std::string_view name, std::string_view installer_version,
                                             RequestOptions limits)
{
    const auto path = report_log_file_path(app_id, name);
    if (!path) {
        return {};
    }
    logger()->info("log path is {:?}", path->string());
    std::error_code error;
    if (!std::filesystem::exists(*path, error)) {
        return {};
    }
    auto compressed = compress_file_to_bytes(*path);
    if (!compressed) {
        return std::unexpected(compressed.error());
    }
    auto guid = new_guid();
    if (!guid) {
        return std::unexpected(guid.error());
    }
    auto url = support::Url::parse(server_url);
    if (!url) {
        return support::fail("invalid report server URL \"{}\": {}", server_url, url.error().message());
    }
    auto client = make_client(*url, limits);
    if (!client) {
        return std::unexpected(client.error());
    }

    using support::http::FormPart;
    const std::string identifier = installer_identifier(app_id);
    const std::string os_type = "mac";
    std::vector<FormPart> form{
        FormPart::text("app_id", identifier),
        FormPart::text("app_detail_name", std::string(name)),
        FormPart::text("app_version", std::string(installer_version)),
        FormPart::text("email", std::string(brand::report_email)),
        FormPart::text("error_code", "9999"),
        FormPart::text("os_type", os_type),
        FormPart::text("guid", std::move(*guid)),
        FormPart::text("uid", "00:00:00:00:00:00"),
        // Named .zip although it holds a gzip stream: that is the name the report server expects.
        FormPart::file("upload1", identifier + "-" + os_type + ".zip",
                       std::string(compressed->begin(), compressed->end())),
    };
    // The answer's body is never used, so the transfer ends at its head.
    const auto head = client->send({.url = url->href(), .form = std::move(form)},
                                   [](const support::http::ResponseHead&) { return false; }, {});
    if (!head) {
        return std::unexpected(head.error().to_error());
    }
    if (head->status >= 200 && head->status <= 299) {
        logger()->info("report data sent successfully!");
    } else {
        logger()->info("Failed to send form data: {}", head->status);
    }
    return {};
}

bool report_failure_if_configured(ReportServerUrl& report_server_url, std::string_view app_id, std::string_view name,
                                  std::string_view installer_version, RequestOptions limits)
{
    // Never wait here: the page is told of the failure only after this returns.
    auto held = report_server_url.try_lock();
    if (!held.owns_lock()) {
        return false;
    }
    const std::string& url = report_server_url.url(held);
    if (url.empty()) {
        return false;
    }
    support::log::get(install_target)->info("report error to {}", url);
    // The outcome is in the log already; a lost report never changes the installation's.
    (void)report_error_to_server(url, app_id, name, installer_version, limits);
    return true;
}

} // namespace report
