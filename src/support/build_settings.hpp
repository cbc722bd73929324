// Per-brand values fixed when the installer is built (the INSTALLER_* CMake cache settings), so one
// source tree builds every brand's installer. They live in one translation unit of their own: a
// build of the installer for a test network links its own copy of it in place of this one.
#pragma once

#include <string_view>

namespace support::build_settings {

// Host (and port, if any) of the default feed server, reached over https.
extern const std::string_view feed_host;
// Host of the bug-report configuration endpoint, reached over https.
extern const std::string_view report_config_host;
// The address sent with every bug report.
extern const std::string_view report_email;
// A PEM file whose certificates are the only ones trusted for https; empty: the system's.
extern const std::string_view trust_anchors;
// Base64 of the maker's 32-byte Ed25519 public key; empty: releases are not checked for signatures.
extern const std::string_view signing_public_key;

} // namespace support::build_settings
