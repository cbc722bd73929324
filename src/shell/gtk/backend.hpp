// The GTK 3 + WebKitGTK back-end: one GtkApplication (its unique id gives the second-instance
// hook), one ephemeral web context serving the embedded page from app://localhost, and one
// GtkWindow holding a WebKitWebView per window. Main thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/backend_base.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

namespace gtk {

struct Window : WindowState {
    using WindowState::WindowState;

    [[nodiscard]] bool visible() const { return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE; }

    GtkWindow* window = nullptr;                 // a toplevel: GTK owns it until it is destroyed
    WebKitWebView* view = nullptr;               // none until a page is shown (see Backend::show_page)
    WebKitUserContentManager* content = nullptr; // owned by the view
    bool fixed_size = false;                     // not resizable: its size is pinned, and only the page changes it
    guint load_timer = 0;                        // moves the load queue on when a load takes too long
    bool cancelling = false;                     // the timer started a load over one still going
    bool skip_finish = false;                    // the end of that cancelled load is not the new one's
};

} // namespace gtk

struct Backend : BackendBase<gtk::Window> {
    Backend(App& app, std::string identifier, std::span<const Asset> assets);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    support::Result<int> run_impl(std::span<const std::string> arguments);
    support::Result<void> create_window_impl(const WindowConfig& config);
    // Gives the window its web view with its own page loading, once.
    support::Result<void> show_page(Window& window);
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

    gtk::GObjectPtr<GtkApplication> application;
    gtk::GObjectPtr<WebKitWebContext> context;
};

} // namespace shell
