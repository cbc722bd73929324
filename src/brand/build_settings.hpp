// Per-brand values fixed when the installer is built (the INSTALLER_* CMake cache settings), so one
// source tree builds every brand's installer. Modules only declare them: each executable links one
// definition of its own choosing, the installer the brand's, the tests and test builds their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brand {

// Host (and port, if any) of the default feed server, reached over https.
extern const std::string_view feed_host;
// Host of the bug-report configuration endpoint, reached over https.
extern const std::string_view report_config_host;
// The address sent with every bug report.
extern const std::string_view report_email;
// Where each run's outcome report is posted, an https URL; empty: no reports.
extern const std::string_view outcome_url;
// A PEM file whose certificates are the only ones trusted for https; empty: the system's.
extern const std::string_view trust_anchors;
// The same as an HTTP client's configuration takes it: absent when the system's are trusted.
[[nodiscard]] inline std::optional<std::string> trust_anchors_file()
{
    return trust_anchors.empty() ? std::nullopt : std::optional<std::string>(trust_anchors);
}
// Base64 of the maker's 32-byte Ed25519 public key; empty: releases are not checked for signatures.
extern const std::string_view signing_public_key;
// Empty in every installer a maker ships: the system's helper programs (the authorisation helper,
// the opener, the shell) come from fixed system locations. Test builds name a folder of stand-ins.
extern const std::string_view helper_directory;
// Empty in every installer a maker ships: the managed policy is read from /etc/xdg on Linux. Test
// builds name a folder of their own instead; no environment variable moves it.
extern const std::string_view policy_directory;

} // namespace brand
