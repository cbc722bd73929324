// The GTK 3 + WebKitGTK back-end: one GtkApplication (its unique id gives the second-instance
// hook), one ephemeral web context serving the embedded page from app://localhost, and one
// GtkWindow holding a WebKitWebView per window. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "shell/first_page_gate.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

struct Backend {
    struct Window {
        Backend* backend = nullptr;
        std::string label;
        bool bridge = false;
        std::string own_page; // the address of its declared page
        GtkWindow* window = nullptr; // a toplevel: GTK owns it until it is destroyed
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr; // owned by the view
        bool intercept_close = false;
        bool closing_by_user = false;
        bool fixed_size = false; // not resizable: its size is pinned, and only the page changes it
        FirstPageGate first_page;
    };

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

    // Called from the toolkit's signals.
    void start();
    void forget(Window* window);
    void handle_bridge_message(Window* window, JSCValue* value, WebKitScriptMessageReply* reply);
    void serve(WebKitURISchemeRequest* request);

    [[nodiscard]] Window* find(std::string_view label) const;

    App& app;
    std::string identifier;
    std::span<const Asset> assets;

    std::vector<WindowConfig> declared;
    CommandHandler on_command;
    SetupHook on_setup;
    SecondInstanceHook on_second_instance;

    gtk::GObjectPtr<GtkApplication> application;
    gtk::GObjectPtr<WebKitWebContext> context;
    std::vector<std::unique_ptr<Window>> windows;
    bool started = false;
    std::optional<support::Error> startup_error;
    int exit_code = 0;
};

} // namespace shell
