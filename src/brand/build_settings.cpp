/*
 * Fills the brand settings from the build's INSTALLER_* macros; one left undefined stops
 * compilation here.
 */
#include "brand/build_settings.hpp"

namespace brand {

// A namespace-scope const is internal by default; the included header's extern declarations are
// what let other files link to these.
const std::string_view feed_host = INSTALLER_FEED_HOST;
const std::string_view report_config_host = INSTALLER_REPORT_CONFIG_HOST;
const std::string_view report_email = INSTALLER_REPORT_EMAIL;
const std::string_view outcome_url = INSTALLER_OUTCOME_URL;
const std::string_view trust_anchors = INSTALLER_TRUST_ANCHORS;
const std::string_view signing_public_key = INSTALLER_SIGNING_PUBLIC_KEY;
const std::string_view helper_directory = INSTALLER_HELPER_DIRECTORY;
const std::string_view policy_directory = INSTALLER_POLICY_DIRECTORY;

} // namespace brand
