// What every toolkit back-end shares: the declared windows and hooks, the state of each window and
// the rules that do not depend on the toolkit (which page may use the bridge, where a window may go,
// when closing a window ends the process). Main thread only; failures are values.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/load_queue.hpp"
#include "shell/origin.hpp"
#include "support/http.hpp"

namespace shell {

struct Backend;

// A window as every toolkit has it; the toolkit's window adds its native objects.
struct WindowState {
    WindowState(Backend* backend, const WindowConfig& config);

    Backend* backend;
    std::string label;
    bool bridge;
    std::string own_page; // the address of its declared page
    bool intercept_close = false;
    bool closing_by_user = false;
    LoadQueue loads;

    // Whether the window may go to `url` now; a refusal is logged.
    [[nodiscard]] bool allows_navigation(std::string_view url) const;
    // Whether events go to the document at `shown_url`, the one the window shows now.
    [[nodiscard]] bool receives_events(std::string_view shown_url) const;
    // Its page's process ended: nobody is left to answer a close request, so the title bar must
    // close the window again.
    void page_ended();

    // A message the page posted (`text` absent when it was not text): a sender other than the app's
    // own page is refused; commands go to `on_command`, close interception is kept here, a window
    // size goes to `resize`. A malformed message is rejected with what was wrong.
    void handle_bridge_text(const CommandHandler& on_command, const Sender& sender,
                            std::optional<std::string_view> text, Reply answer,
                            const std::function<void(WindowSize)>& resize);
};

// Says in the log that the user closed the last window on screen and the process ends.
void log_last_window_closed(std::string_view label);

// The state of a back-end whose windows are `ToolkitWindow`s (derived from WindowState). The
// toolkit's Backend derives from it and adds the *_impl members that need the toolkit.
template <typename ToolkitWindow>
struct BackendBase {
    using Window = ToolkitWindow;

    BackendBase(App* app, std::string identifier, std::span<const Asset> assets)
        : app(app), identifier(std::move(identifier)), assets(assets)
    {
    }

    // What every toolkit asks before it builds a window: a shell that runs (`running`) and a page
    // that is part of the embedded one.
    [[nodiscard]] support::Result<void> may_create(const WindowConfig& config, bool running) const
    {
        if (!running) {
            return support::fail("window {} cannot be created before the shell runs", config.label);
        }
        if (!find_asset(assets, config.page)) {
            return support::fail("window {}: {} is not part of the embedded page", config.label, config.page);
        }
        return {};
    }

    [[nodiscard]] Window* find(std::string_view label) const;
    [[nodiscard]] bool has_window_impl(std::string_view label) const;
    // The window's addresses still to go out (LoadQueue::outstanding); none without such a window.
    [[nodiscard]] std::size_t pending_loads_impl(std::string_view label) const;
    // Takes the window out of the list; nothing when it is not listed (any more).
    [[nodiscard]] std::unique_ptr<Window> take(const Window* window);
    // After `closed` left the list: whether the user closed the last window on screen, which leaves
    // nothing to end the process with, so it ends now. Logged when it does.
    [[nodiscard]] bool ends_process(const Window& closed) const;

    App* app; // the App that owns the back-end
    std::string identifier;
    std::span<const Asset> assets;

    std::vector<WindowConfig> declared;
    CommandHandler on_command;
    SetupHook on_setup;
    SecondInstanceHook on_second_instance;
    std::span<const Asset> icon; // PNG files; the Cocoa back-end leaves the icon to the bundle
    // What the user gave the installer for a proxy, offered when a proxy asks a web view to sign in.
    std::shared_ptr<support::http::ProxySignIn> proxy_sign_in;

    std::vector<std::unique_ptr<Window>> windows;
    bool started = false;
    std::optional<support::Error> startup_error;
    int exit_code = 0;
};

// Defined out of the class, so a back-end whose window type is complete only in its own source
// (Cocoa) can instantiate them there alone.
template <typename ToolkitWindow>
ToolkitWindow* BackendBase<ToolkitWindow>::find(std::string_view label) const
{
    const auto found = std::ranges::find(windows, label, &Window::label);
    return found == windows.end() ? nullptr : found->get();
}

template <typename ToolkitWindow>
bool BackendBase<ToolkitWindow>::has_window_impl(std::string_view label) const
{
    return find(label) != nullptr;
}

template <typename ToolkitWindow>
std::size_t BackendBase<ToolkitWindow>::pending_loads_impl(std::string_view label) const
{
    const Window* window = find(label);
    return window == nullptr ? 0 : window->loads.outstanding();
}

template <typename ToolkitWindow>
std::unique_ptr<ToolkitWindow> BackendBase<ToolkitWindow>::take(const Window* window)
{
    const auto found = std::ranges::find_if(windows, [window](const auto& owned) { return owned.get() == window; });
    if (found == windows.end()) {
        return nullptr;
    }
    std::unique_ptr<Window> owned = std::move(*found);
    windows.erase(found);
    return owned;
}

template <typename ToolkitWindow>
bool BackendBase<ToolkitWindow>::ends_process(const Window& closed) const
{
    const bool any_visible = std::ranges::any_of(windows, [](const auto& owned) { return owned->visible(); });
    if (!closed.closing_by_user || any_visible) {
        return false;
    }
    log_last_window_closed(closed.label);
    return true;
}

} // namespace shell
