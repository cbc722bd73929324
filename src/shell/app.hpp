// The webview application shell: declared windows showing the page compiled into the executable,
// the command bridge, events to the page, the second-instance hook and process exit. Window
// operations are main-thread only; emit(), post() and exit() may be called from any thread.
// Failures are values; nothing here ends the process except exit().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"
#include "shell/reply.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace shell {

struct WindowSize {
    int width;
    int height;
};

struct WindowConfig {
    std::string label;
    std::string page = "index.html";  // a file of the embedded page
    std::optional<std::string> title; // the toolkit's default when absent
    std::optional<WindowSize> size;   // logical pixels; the toolkit's default when absent
    bool visible = true;
    bool centred = false;
    bool resizable = true;
    // The page gets window.__INSTALLER_BRIDGE__: it may call commands and receives events.
    bool bridge = false;
};

// One call from a page. Answer through `reply`, now or later from a task.
struct Invocation {
    std::string command;
    nlohmann::json args;
    std::string window; // label of the calling window
    Reply reply;
};

class App;

// Call first in main, before any thread starts: it changes the environment until run() has
// started the toolkit. Keeps the toolkit from loading into this process what only the page's own
// processes need; processes started later see the environment as it was.
void prepare_process();

using CommandHandler = std::function<void(Invocation)>;
using SetupHook = std::function<support::Result<void>(App&)>;
using SecondInstanceHook = std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

struct Backend;

class App {
public:
    // `identifier` makes the application unique per user session: a second copy started with the
    // same identifier is reported to the first and ends. `assets` must outlive the App.
    App(std::string identifier, std::span<const Asset> assets);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Set-up, before run().
    [[nodiscard]] support::Result<void> declare_window(WindowConfig config);
    void on_command(CommandHandler handler);
    // Runs once on the main thread after the declared windows exist, before any command arrives;
    // a failure ends run() with that failure.
    void on_setup(SetupHook hook);
    void on_second_instance(SecondInstanceHook hook);
    // The application's icon as PNG files of several sizes, for its windows; must outlive the App.
    // Where the system takes the icon from the application bundle (macOS) it is not needed.
    void set_icon(std::span<const Asset> images);
    // Who answers a proxy that asks a web view to sign in; none: such a load is given up.
    void set_proxy_sign_in(std::shared_ptr<support::http::ProxySignIn> sign_in);

    // Runs the event loop on the calling thread until exit(); gives the exit status, or the reason
    // the shell could not start.
    [[nodiscard]] support::Result<int> run(std::span<const std::string> arguments);

    // Main thread only, while running.
    [[nodiscard]] support::Result<void> create_window(WindowConfig config);
    [[nodiscard]] bool has_window(std::string_view label) const;
    // Closes without asking the page; false when no such window exists.
    bool close_window(std::string_view label);
    // Hands the script to the window's page and does not wait for it to run.
    [[nodiscard]] support::Result<void> eval(std::string_view label, std::string_view script);
    // Starts loading the address in the window, in place of whatever it shows or is loading.
    [[nodiscard]] support::Result<void> load_url(std::string_view label, std::string_view url);
    // How many addresses handed to load_url are not done loading yet; none without such a window.
    [[nodiscard]] std::size_t pending_loads(std::string_view label) const;

    // Any thread. Events go to the bridge windows only; sending never fails the caller.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);
    // Runs `work` on the main thread.
    void post(std::function<void()> work);
    // Ends the event loop; run() then returns `code`.
    void exit(int code);

private:
    std::unique_ptr<Backend> backend_;
};

} // namespace shell
