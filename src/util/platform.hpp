// What differs between the systems the installer runs on: the per-user data folder, where
// applications go, swapping a bundle in with administrator rights, opening the installed app, and the
// proxies of the system's network settings.
// One source file per system implements this header. Any thread; the last two block until their
// program has ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "util/privileged_swap.hpp"

namespace util {

// The system's per-user application data folder, or nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// The folder application bundles are installed into.
[[nodiscard]] support::Result<std::filesystem::path> applications_dir();

// The user's preferred languages as language tags ("fr-FR"), most preferred first: on Linux from
// LANGUAGE (a list), LC_ALL, LC_MESSAGES and LANG, whether or not the C library has such a locale
// compiled; on macOS the system's preferred languages. Empty when none is set.
[[nodiscard]] std::vector<std::string> preferred_languages();

// The group that owns what an administrator installs for everyone: "admin" on macOS, root's
// group here.
[[nodiscard]] unsigned admin_group_id();

// Runs the whole bundle swap as one command with administrator rights, asking the user through the
// system's dialog. Gives the command's output, or its error text (which can be empty).
[[nodiscard]] support::Result<std::string> swap_with_admin_rights(const PrivilegedSwap& swap);

// Opens the installed application and waits for the opener; whether that worked is not known.
void open_installed_app(const std::filesystem::path& bundle);

// The HTTP and HTTPS proxies switched on in the system's network settings, as proxy URLs; nothing
// for a scheme without one. On Linux the desktop's settings decide per URL (libproxy).
struct SystemProxies {
    std::optional<std::string> http;
    std::optional<std::string> https;
    // The system decides per URL instead, through system_proxies_for (the desktop's settings, with
    // any auto-configuration script or discovery they name).
    bool per_url = false;
};
[[nodiscard]] SystemProxies system_proxies();

// Where per_url: the proxies the system gives for `url`, in order, "" meaning direct. Blocks while
// a script is fetched and run; fails with what the system's library could not do.
[[nodiscard]] support::Result<std::vector<std::string>> system_proxies_for(const std::string& url);

// Settings an administrator enforces for `domain` ("<appId>.installer"), as JSON values (text, true
// or false; anything else is passed on for the caller to refuse) under their keys, with the name of
// where they came from. Linux reads its policy file itself (install/policy_file).
struct ManagedSettings {
    std::string source;
    std::vector<std::pair<std::string, std::string>> values; // key, JSON text of the value
};

// macOS only: the forced managed preferences of the domain, read through the system's
// preferences, for the `keys` asked. Nothing when no policy is set.
[[nodiscard]] support::Result<std::optional<ManagedSettings>> managed_settings(const std::string& domain,
                                                                               const std::vector<std::string>& keys);

} // namespace util
