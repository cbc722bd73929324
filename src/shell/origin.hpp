// The application's own origin (app://localhost, serving the embedded page): its addresses, which
// senders the bridge answers, where a window may navigate and what its pages may load. Pure
// decisions on text: any thread, nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view app_scheme = "app";
inline constexpr std::string_view app_host = "localhost";

// Sent with every file of the page: its own files only, no inline script or style, no eval, and
// no framing by another origin.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";

// The address of a file of the embedded page, e.g. "index.html" -> "app://localhost/index.html".
[[nodiscard]] std::string app_url(std::string_view page);

// Whether an address (as the toolkit serialises it) is on the application's own origin.
[[nodiscard]] bool is_app_url(std::string_view url);

// Who posted a bridge message, as far as the toolkit can tell.
struct Sender {
    bool bridge_window;      // the window was created with the bridge
    bool main_frame;         // the message came from the window's main frame
    std::string_view origin; // the sending frame's origin, e.g. "app://localhost"
    std::string_view page;   // the address of the document the window shows
};

// Only the main frame of a bridge window showing the application's own page gets answers.
[[nodiscard]] bool may_use_bridge(const Sender& sender);

// A navigation a window is about to make, of its main frame or of a frame inside it.
struct Navigation {
    bool bridge_window;
    std::string_view url;
    // The window's declared page while it is still being loaded for the first time; empty after.
    std::string_view first_page;
};

// A bridge window stays on the application's origin. Any other window (the tracking window) may go
// anywhere but there, except for loading its own declared page at first: a remote page must never
// bring the application's page, or a frame of it, into a window without the bridge.
[[nodiscard]] bool may_navigate(const Navigation& navigation);

} // namespace shell
