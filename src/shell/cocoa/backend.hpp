// The Cocoa + WKWebView back-end: one NSApplication, a per-user socket named after the identifier
// that makes a second copy hand its arguments to the first, the embedded page served from
// app://localhost, and one NSWindow holding a WKWebView per window. Main thread only. The
// Objective-C++ objects live in backend.mm; this header stays plain C++ for the shell's sources.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/backend_base.hpp"

namespace shell {

namespace cocoa {
struct Window; // the window, its view and their delegate: defined in backend.mm
} // namespace cocoa

struct Backend : BackendBase<cocoa::Window> {
    struct Native; // the application delegate and the second-copy listener

    Backend(App& app, std::string identifier, std::span<const Asset> assets);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    support::Result<int> run_impl(std::span<const std::string> arguments);
    support::Result<void> create_window_impl(const WindowConfig& config);
    bool close_window_impl(std::string_view label);
    support::Result<void> eval_impl(std::string_view label, std::string_view script);
    support::Result<void> load_url_impl(std::string_view label, std::string_view url);
    void emit_impl(std::string_view event, const nlohmann::ordered_json& payload);
    void exit_impl(int code);
    // Any thread.
    static void post_impl(std::function<void()> work);

    // Called from the delegates.
    void start();
    void forget(Window* window);

    std::unique_ptr<Native> native;
    bool running = false;
};

// Instantiated in backend.mm, the only place where the window type is complete.
extern template struct BackendBase<cocoa::Window>;

} // namespace shell
