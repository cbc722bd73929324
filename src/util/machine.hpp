// What this machine is, for a release that names the systems it runs on: the operating system's
// version and the processor's architecture. One source file per system; any thread; never fails
// (an unknown value is empty, and the caller lets the release through).
#pragma once

#include <filesystem>
#include <string>

namespace util {

// macOS: the product version ("14.4.1"). Linux: the kernel's release up to its first character
// that is no digit or dot ("6.1.0" of "6.1.0-18-amd64").
[[nodiscard]] std::string system_version();

// As a release names it: "arm64" or "x86_64" (Linux's "aarch64" is "arm64"); any other machine by
// the name the kernel gives it.
[[nodiscard]] std::string machine_architecture();

// Where the system keeps data of its own that only root may change: "/Library/Application Support"
// on macOS, "/var/lib" here.
[[nodiscard]] std::filesystem::path system_data_dir();

} // namespace util
