// The Cocoa + WKWebView back-end: one NSApplication, a per-user socket named after the identifier
// that makes a second copy hand its arguments to the first, the embedded page served from
// app://localhost, and one NSWindow holding a WKWebView per window. Main thread only. The
// Objective-C++ objects live in backend.mm; this header stays plain C++ for the shell's sources.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct Backend {
    struct Window; // the window, its view and their delegate: defined in backend.mm
    struct Native; // the application delegate and the second-copy listener

    Backend(App& app, std::string identifier, std::span<const Asset> assets);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    support::Result<int> run_impl(std::span<const std::string> arguments);
    support::Result<void> create_window_impl(const WindowConfig& config);
    [[nodiscard]] bool has_window_impl(std::string_view label) const;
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
    [[nodiscard]] Window* find(std::string_view label) const;

    App& app;
    std::string identifier;
    std::span<const Asset> assets;

    std::vector<WindowConfig> declared;
    CommandHandler on_command;
    SetupHook on_setup;
    SecondInstanceHook on_second_instance;

    std::unique_ptr<Native> native;
    std::vector<std::unique_ptr<Window>> windows;
    bool running = false;
    bool started = false;
    std::optional<support::Error> startup_error;
    int exit_code = 0;
};

} // namespace shell
