// The installer in a real window under Xvfb with HOME in a temporary folder: the page's bridge,
// the commands, events, the hidden tracking window, title-bar closes, quit_app and start-up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/recording_server.hpp"
#include "e2e/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell_e2e;

const std::string product_name = "Vellora Tonemill Converter Installer";

fs::path log_file_under(const fs::path& home)
{
    return home / "Library" / "Logs" / "com.vellora.tonemill.converter.installer" / (product_name + ".log");
}

// The tracking pages: /track answers with a page that reports, through image loads on /report,
// where it is and what of the installer it can reach. Every request target is recorded.
class TrackingServer : public test_server::RecordingServer {
public:
    TrackingServer()
    {
        answer("/track", 200, tracking_page, "text/html");
        answer_others(204);
    }

    [[nodiscard]] bool saw(const std::string& target) { return std::ranges::count(targets(), target) > 0; }

    // Where the tracking window's page said it was, in the order of its reports.
    [[nodiscard]] std::vector<std::string> reported_locations()
    {
        const std::string prefix = "/report?href=";
        std::vector<std::string> locations;
        for (const auto& target : targets()) {
            if (target.starts_with(prefix)) {
                const auto value = target.substr(prefix.size(), target.find('&') - prefix.size());
                locations.push_back(httplib::detail::decode_url(value, true));
            }
        }
        return locations;
    }

private:
    static constexpr const char* tracking_page = R"(<!doctype html><title>tracking</title><script>
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.installer;
  function send(query) { new Image().src = '/report?' + query; }
  send('href=' + encodeURIComponent(location.href) + '&bridge=' + typeof window.__INSTALLER_BRIDGE__ +
       '&channel=' + typeof channel);
  if (channel) {
    channel.postMessage(JSON.stringify({ kind: 'invoke', command: 'log', args: { message: 'TEST tracker called log' } }))
      .then(function () { send('called=answered'); }, function () { send('called=rejected'); });
  }
  // Catches any event the native side might wrongly send to this window.
  window.__INSTALLER_BRIDGE__ = { __emit: function (event) { send('event=' + encodeURIComponent(event)); } };
  // Tries to bring the installer's own page into this window, in a frame and in its place.
  if (location.search.indexOf('escape=app') >= 0) {
    var frame = document.createElement('iframe');
    frame.src = 'app://localhost/index.html#framed-by-tracker';
    document.documentElement.appendChild(frame);
    location.href = 'app://localhost/index.html#from-tracker';
  }
})();
</script>)";
};

struct Installer {
    TempDir folder;
    fs::path home = folder.path() / "home";
    Desktop desktop{folder.path()};
    std::optional<Child> process;

    void start(const std::string& executable, const std::map<std::string, std::string>& extra = {},
               std::vector<std::string> arguments = {})
    {
        fs::create_directories(home);
        auto variables = std::map<std::string, std::string>{
            {"HOME", home.string()},
            {"DISPLAY", desktop.display()},
            {"DBUS_SESSION_BUS_ADDRESS", desktop.bus_address()},
            {"NO_AT_BRIDGE", "1"},
            {"WAYLAND_DISPLAY", ""},
            {"XDG_DATA_HOME", ""},
            {"XDG_CONFIG_HOME", ""},
            {"XDG_CACHE_HOME", ""},
            {"TRACE_URL", ""},
        };
        for (const auto& [name, value] : extra) {
            variables[name] = value;
        }
        arguments.insert(arguments.begin(), executable);
        process.emplace(arguments, environment_with(variables), folder.path() / "installer.out",
                        folder.path() / "installer.err");
    }

    [[nodiscard]] std::vector<std::string> messages() const { return info_messages(log_file_under(home)); }

    [[nodiscard]] bool logged(const std::string& message) const { return std::ranges::count(messages(), message) > 0; }

    // The message of the first "TEST <prefix>..." line, without "TEST ".
    [[nodiscard]] std::optional<std::string> test_line(const std::string& prefix) const
    {
        for (const auto& message : messages()) {
            if (message.starts_with("TEST " + prefix)) {
                return message.substr(5);
            }
        }
        return std::nullopt;
    }

    [[nodiscard]] std::string diagnostics() const
    {
        return "log:\n" + read_file(log_file_under(home)) + "\nstderr:\n" + read_file(folder.path() / "installer.err");
    }
};

// Loading WebKit under Xvfb takes a few seconds on a small machine.
constexpr auto page_timeout = 60s;

// What a failed window check needs to be understood: the window as X sees it, and the installer.
std::string state(Installer& installer, X11& x11, unsigned long window)
{
    const auto size = x11.geometry(window);
    std::string text = "window " + std::to_string(window);
    text += size ? " at " + std::to_string(size->x) + "," + std::to_string(size->y) + " sized " +
                       std::to_string(size->width) + " x " + std::to_string(size->height)
                 : std::string(" has no geometry");
    text += installer.process->running() ? "; the installer runs\n" : "; the installer has ended\n";
    return text + installer.diagnostics();
}

// Keeps a picture of the screen beside the test binaries, for people to look at.
void save_screenshot(const Installer& installer, const std::string& name)
{
    const fs::path artifacts = ARTIFACTS_DIR;
    fs::create_directories(artifacts);
    const std::string command =
        "import -display " + installer.desktop.display() + " -window root '" + (artifacts / name).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(ShellWindow, PageDrivesCommandsEventsTrackingCloseAndQuit)
{
    TrackingServer tracking;
    Installer installer;
    const std::string trace_url = tracking.origin() + R"(/trace?quote="q"&back=\b)";
    installer.start(SHELL_TEST_INSTALLER, {{"TRACE_URL", trace_url}}, {"--debug"});
    X11 x11(installer.desktop.display());
    const fs::path data_folder = installer.home / ".local" / "share" / "Shell Test Product";
    fs::create_directories(data_folder);

    ASSERT_TRUE(wait_until([&] { return installer.test_line("phase 1 done").has_value(); }, page_timeout))
        << installer.diagnostics();

    SCOPED_TRACE(installer.diagnostics());
    EXPECT_TRUE(installer.logged("frontend init"));
    EXPECT_TRUE(installer.logged("start init installer app, " + trace_url));
    EXPECT_TRUE(installer.logged("")) << "an empty log message gives a line with empty text";

    // init answers a string holding JSON, escaped so the page reads the variable back unchanged.
    const auto init = installer.test_line("init string ");
    ASSERT_TRUE(init.has_value());
    const auto answer = nlohmann::json::parse(init->substr(std::string("init string ").size()));
    EXPECT_EQ(answer, (nlohmann::json{{"env", {{"traceURL", trace_url}}}}));

    EXPECT_EQ(installer.test_line("unknown"), "unknown rejected command Install not found");
    EXPECT_EQ(installer.test_line("missing"),
              "missing rejected invalid argument `info` for command `write_extra_app_info`: the key is missing");
    EXPECT_EQ(installer.test_line("illtyped"),
              "illtyped rejected invalid argument `message` for command `log`: expected text, got number");
    EXPECT_EQ(installer.test_line("extra"), "extra resolved null");
    EXPECT_EQ(read_file(data_folder / "app-extra-info.json"), R"({"channel":"test"})");
    EXPECT_EQ(installer.test_line("resize"), "resize resolved undefined");
    EXPECT_EQ(installer.test_line("popup"), "popup null");

    // The tracking window loads exactly the URL the page gave, and nothing it could smuggle in.
    auto expected = installer.test_line("tracker expects ");
    ASSERT_TRUE(expected.has_value());
    expected->erase(0, std::string("tracker expects ").size());
    const std::string expected_target = expected->substr(tracking.origin().size());
    EXPECT_TRUE(wait_until([&] { return tracking.saw(expected_target); }, page_timeout)) << expected_target;
    EXPECT_TRUE(
        wait_until([&] { return std::ranges::count(tracking.reported_locations(), *expected) > 0; }, page_timeout));
    EXPECT_EQ(installer.test_line("tracking answer"), "tracking answer resolved null");

    const auto main_window = x11.find_viewable(product_name);
    ASSERT_TRUE(main_window.has_value());
    const auto size = x11.geometry(*main_window);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 588);
    EXPECT_EQ(size->height, 388);
    // The page's own background, served from app:// with its style sheet, fills the window.
    EXPECT_TRUE(wait_until([&] { return x11.pixel(*main_window, 10, 10) == 0x1d4ed8ul; }, page_timeout));
    save_screenshot(installer, "shell_test_page.png");

    // Phase 2: a title-bar close goes to the page and the installer stays.
    x11.request_close(*main_window);
    ASSERT_TRUE(wait_until([&] { return installer.test_line("phase 2 done").has_value(); }, page_timeout));
    EXPECT_TRUE(installer.process->running());
    EXPECT_TRUE(x11.find_viewable(product_name).has_value());
    EXPECT_TRUE(installer.logged("TEST close requested 1"));
    EXPECT_TRUE(installer.logged(
        R"(TEST event install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null})"));
    EXPECT_TRUE(installer.logged(
        R"(TEST event install_state_changed {"state":"Downloading","role":null,"progress":null,"total_bytes":1000})"));
    EXPECT_TRUE(installer.logged(
        R"(TEST event install_state_changed {"state":"Installing","role":"installer","progress":100,"total_bytes":null})"));
    EXPECT_TRUE(installer.logged(R"(TEST event install_finished {"error":false,"message":null})"));
    EXPECT_EQ(installer.test_line("install "), "install resolved null");

    // Phase 3: the second close makes the page call quit_app.
    x11.request_close(*main_window);
    ASSERT_TRUE(wait_until([&] { return !x11.find_viewable(product_name).has_value(); }, page_timeout));
    const auto closed_at = std::chrono::steady_clock::now();
    const auto status = installer.process->wait_for(30s);
    const auto exited_after = std::chrono::steady_clock::now() - closed_at;
    ASSERT_TRUE(status.has_value()) << "the installer did not exit after quit_app";
    EXPECT_EQ(*status, 0);
    RecordProperty("exit_ms_after_window_closed",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(exited_after).count()));
    EXPECT_GT(exited_after, 1200ms);
    // Only a sanity bound: a loaded machine delays the exit well past the 1.5 s pause.
    EXPECT_LT(exited_after, 25s);
    EXPECT_TRUE(installer.logged("quit app"));

    // Nothing reached or left the tracking window's page and the main window.
    const auto targets = tracking.targets();
    for (const auto& target : targets) {
        EXPECT_FALSE(target.starts_with("/evil")) << target;
        EXPECT_FALSE(target.starts_with("/escape")) << target;
        EXPECT_FALSE(target.starts_with("/frame")) << target;
        EXPECT_FALSE(target.starts_with("/popup")) << target;
        EXPECT_FALSE(target.starts_with("/report?event=")) << target;
        EXPECT_FALSE(target.starts_with("/report?called=")) << target;
        if (target.starts_with("/report?href=")) {
            EXPECT_NE(target.find("&bridge=undefined&channel=undefined"), std::string::npos) << target;
        }
    }
    EXPECT_FALSE(installer.test_line("tracker called log").has_value());
    // Two calls in a row leave the tracking window on the second URL.
    ASSERT_FALSE(tracking.reported_locations().empty());
    EXPECT_EQ(tracking.reported_locations().back(), *expected);
}

// Only the main frame's page reaches native code: no frame runs at all, of the app's origin or not; the page's policy
// runs no inline script or eval and loads nothing remote; and the tracking window never shows the app's page, whoever
// asks.
TEST(ShellWindow, FramesInlineScriptsAndTrackingPagesNeverReachTheBridge)
{
    TrackingServer tracking;
    Installer installer;
    installer.start(SHELL_TEST_INSTALLER, {{"TRACE_URL", tracking.origin() + "/?mode=frames"}}, {"--debug"});
    ASSERT_TRUE(wait_until([&] { return installer.test_line("frames done").has_value(); }, page_timeout))
        << installer.diagnostics();
    SCOPED_TRACE(installer.diagnostics());

    // The policy allows no frames: neither one of the page's own origin nor a sandboxed one ran.
    EXPECT_FALSE(installer.test_line("frame same-origin").has_value());
    EXPECT_FALSE(installer.test_line("frame sandboxed").has_value());
    EXPECT_FALSE(installer.test_line("frame called log").has_value());

    EXPECT_EQ(installer.test_line("inline script "), "inline script undefined");
    EXPECT_FALSE(installer.test_line("inline script ran").has_value());
    EXPECT_EQ(installer.test_line("inline style "), "inline style rgb(255, 255, 255)");
    EXPECT_EQ(installer.test_line("eval "), "eval refused EvalError");
    EXPECT_EQ(installer.test_line("remote script "), "remote script refused");
    EXPECT_EQ(installer.test_line("remote image "), "remote image refused");

    // The tracking page ran, without the bridge, and could not bring in the app's page; nor could
    // the page itself afterwards.
    const auto refused = [&](const std::string& url) {
        return wait_until(
            [&] {
                return read_file(log_file_under(installer.home))
                           .find("refused to navigate window TRACER_WINDOW to " + url) != std::string::npos;
            },
            20s);
    };
    EXPECT_TRUE(wait_until([&] { return !tracking.reported_locations().empty(); }, 20s));
    EXPECT_TRUE(refused("app://localhost/index.html#framed-by-tracker"));
    EXPECT_TRUE(refused("app://localhost/index.html#from-tracker"));
    X11 x11(installer.desktop.display());
    const auto main_window = x11.find_viewable(product_name);
    ASSERT_TRUE(main_window.has_value());
    x11.request_close(*main_window);
    ASSERT_TRUE(wait_until([&] { return installer.test_line("asked for the app page").has_value(); }, page_timeout));
    EXPECT_TRUE(refused("app://localhost/index.html#from-page"));
    for (const auto& target : tracking.targets()) {
        EXPECT_FALSE(target.starts_with("/remote-")) << target;
        EXPECT_FALSE(target.starts_with("/report?called=")) << target;
        if (target.starts_with("/report?href=")) {
            EXPECT_NE(target.find("&bridge=undefined&channel=undefined"), std::string::npos) << target;
        }
    }
    for (const auto& location : tracking.reported_locations()) {
        EXPECT_FALSE(location.starts_with("app:")) << location;
    }
}

TEST(ShellWindow, TitleBarCloseWithoutAPageHandlerEndsTheInstaller)
{
    Installer installer;
    installer.start(SHELL_TEST_INSTALLER, {{"TRACE_URL", "http://127.0.0.1:9/?mode=no-close-handler"}});
    X11 x11(installer.desktop.display());
    ASSERT_TRUE(
        wait_until([&] { return installer.test_line("ready without a close handler").has_value(); }, page_timeout))
        << installer.diagnostics();
    const auto main_window = x11.find_viewable(product_name);
    ASSERT_TRUE(main_window.has_value());

    // Otherwise the hidden tracking window would keep an invisible process alive.
    x11.request_close(*main_window);
    const auto status = installer.process->wait_for(20s);
    ASSERT_TRUE(status.has_value()) << installer.diagnostics();
    EXPECT_EQ(*status, 0);
}

// Toolkit options and bytes that are not UTF-8 are plain arguments to both copies.
TEST(ShellWindow, SecondCopyIsReportedToTheFirstAndEnds)
{
    Installer installer;
    installer.start(SHELL_TEST_INSTALLER, {{"TRACE_URL", "http://127.0.0.1:9/?mode=no-close-handler"}},
                    {"--gapplication-service"});
    X11 x11(installer.desktop.display());
    ASSERT_TRUE(wait_until([&] { return x11.find_viewable(product_name).has_value(); }, page_timeout))
        << installer.diagnostics();

    const fs::path elsewhere = installer.folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    Child second({SHELL_TEST_INSTALLER, "second", "two words", "--gapplication-service", "--", "\xff"},
                 environment_with({{"HOME", installer.home.string()},
                                   {"DISPLAY", installer.desktop.display()},
                                   {"DBUS_SESSION_BUS_ADDRESS", installer.desktop.bus_address()},
                                   {"NO_AT_BRIDGE", "1"}}),
                 installer.folder.path() / "second.out", installer.folder.path() / "second.err", elsewhere);
    const auto status = second.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the second copy did not end";
    EXPECT_EQ(*status, 0);

    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
    const std::string line = product_name + R"(, [")" + SHELL_TEST_INSTALLER +
                             R"(","second","two words","--gapplication-service","--",")" + replacement + R"("], )" +
                             elsewhere.string() + "\n";
    EXPECT_TRUE(wait_until(
        [&] { return read_file(installer.folder.path() / "installer.out").find(line) != std::string::npos; }, 10s))
        << read_file(installer.folder.path() / "installer.out");
    EXPECT_TRUE(installer.process->running());
    EXPECT_EQ(x11.viewable_windows(product_name).size(), 1u) << "the second copy opened a window";
}

TEST(ShellWindow, RealInstallerShowsItsPageInTheMainWindow)
{
    Installer installer;
    // Keeps the real page's install on this machine: nothing answers on port 9.
    installer.start(INSTALLER_EXECUTABLE,
                    {{"FEED_URL", "http://127.0.0.1:9/latest-mac.yml"}, {"TRACE_URL", "http://127.0.0.1:9/track"}});
    X11 x11(installer.desktop.display());
    ASSERT_TRUE(wait_until([&] { return x11.find_viewable(product_name).has_value(); }, page_timeout))
        << installer.diagnostics();
    const auto main_window = *x11.find_viewable(product_name);
    // The page asks for init through the bridge, which logs the tracking override.
    EXPECT_TRUE(wait_until([&] { return installer.logged("start init installer app, http://127.0.0.1:9/track"); },
                           page_timeout))
        << installer.diagnostics();
    EXPECT_TRUE(wait_until([&] { return x11.painted(main_window); }, 30s)) << state(installer, x11, main_window);
    // The page sets its size through the bridge; the window was centred at its declared 586 x 380.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto size = x11.geometry(main_window);
            return size && size->width == 588 && size->height == 388;
        },
        30s))
        << state(installer, x11, main_window);
    const auto place = x11.geometry(main_window);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->x, (1280 - 586) / 2);
    EXPECT_EQ(place->y, (800 - 380) / 2);

    // The macOS bundle's icon: white bars on a blue rounded square, clear outside its corners.
    const auto icons = x11.icons(main_window);
    ASSERT_FALSE(icons.empty()) << "the window has no icon";
    const Picture& icon = icons.front();
    ASSERT_EQ(icon.width, 256);
    ASSERT_EQ(icon.height, 256);
    EXPECT_EQ(icon.at(0, 0) >> 24, 0u);
    EXPECT_EQ(icon.at(128, 128), 0xffffffffu);
    const unsigned long square = icon.at(25, 128); // left of the first bar
    EXPECT_EQ(square >> 24, 0xffu);
    EXPECT_GT(square & 0xff, (square >> 16) & 0xff) << std::hex << square;
    std::this_thread::sleep_for(2s); // lets the page settle for the picture only
    save_screenshot(installer, "installer_window.png");
}

struct Point {
    int x;
    int y;
};

struct QuitDialog {
    Point exit;
    Point proceed; // "Continue"
};

// The real page's quit dialog, while it is on screen. Its backdrop dims the whole page, the page's
// grey border (#ececec) in the corner included, so the one button left in the theme's primary
// colour (#0072E5, blue theme; #0064D6 while it shows the focus it gets when the dialog opens) is
// Continue: the only run of that colour as wide as a button (the
// info mark beside the question is narrow). Exit is the next button to its left, found by its grey
// border (#d9d9d9) along a row a little below the buttons' top edge, above their text.
std::optional<QuitDialog> find_quit_dialog(const Picture& picture)
{
    constexpr unsigned long button_border = 0xd9d9d9;
    const auto colour = [&](int x, int y) { return picture.at(x, y) & 0xffffff; };
    const auto primary = [](unsigned long c) { return c == 0x0072e5 || c == 0x0064d6; };
    if (colour(0, 0) == 0xececec) {
        return std::nullopt;
    }
    // The first run of the primary colour at least 60 pixels wide in a row: its first and last x.
    const auto wide_run = [&](int y) -> std::optional<std::pair<int, int>> {
        for (int x = 0; x < picture.width; ++x) {
            int end = x;
            while (end < picture.width && primary(colour(end, y))) {
                ++end;
            }
            if (end - x >= 60) {
                return std::pair(x, end - 1);
            }
            x = end;
        }
        return std::nullopt;
    };
    int top = -1;
    int bottom = -1;
    int left = 0;
    int right = 0;
    for (int y = 0; y < picture.height; ++y) {
        if (const auto run = wide_run(y)) {
            if (top < 0) {
                top = y;
                std::tie(left, right) = *run;
            }
            bottom = y;
        }
    }
    if (top < 0 || bottom - top < 16) {
        return std::nullopt;
    }
    // Below the rounded corners, above the text.
    const int row = top + 6;
    int exit_right = -1;
    for (int x = left - 1; x >= 0 && left - x <= 24; --x) {
        if (colour(x, row) == button_border) {
            exit_right = x;
            break;
        }
    }
    int exit_left = -1;
    for (int x = exit_right - 40; exit_right >= 0 && x >= 0; --x) {
        if (colour(x, row) == button_border) {
            exit_left = x;
            break;
        }
    }
    if (exit_left < 0) {
        return std::nullopt;
    }
    const int middle = (top + bottom) / 2;
    return QuitDialog{Point{(exit_left + exit_right) / 2, middle}, Point{(left + right) / 2, middle}};
}

// Closing the window from its title bar asks first: Continue goes on, Exit ends the installer with
// status 0 after the window has gone.
TEST(ShellWindow, RealPageAsksBeforeQuittingAndExitEndsTheInstallerAfterItsWindow)
{
    Installer installer;
    // Nothing answers on port 9: the real install fails here and the page shows its error view.
    installer.start(INSTALLER_EXECUTABLE, {{"FEED_URL", "http://127.0.0.1:9/latest-mac.yml"},
                                           {"TRACE_URL", "http://127.0.0.1:9/track"},
                                           {"BUG_REPORT_CONFIG_URL", "http://127.0.0.1:9/bugreport"}});
    X11 x11(installer.desktop.display());
    ASSERT_TRUE(wait_until([&] { return x11.find_viewable(product_name).has_value(); }, page_timeout))
        << installer.diagnostics();
    const auto main_window = *x11.find_viewable(product_name);
    // The page asks for close requests before its first log line.
    ASSERT_TRUE(wait_until([&] { return installer.logged("frontend init"); }, page_timeout)) << installer.diagnostics();
    const auto dialog_on_screen = [&] {
        const auto picture = x11.picture(main_window);
        return picture ? find_quit_dialog(*picture) : std::nullopt;
    };
    std::optional<QuitDialog> dialog;
    const auto wait_for_dialog = [&] {
        // A pointer over a button would show it in its hover colours.
        EXPECT_TRUE(x11.move_pointer_away());
        x11.request_close(main_window);
        return wait_until([&] { return (dialog = dialog_on_screen()).has_value(); }, page_timeout);
    };

    const bool asked = wait_for_dialog();
    save_screenshot(installer, "quit_dialog.png");
    ASSERT_TRUE(asked) << state(installer, x11, main_window);
    ASSERT_TRUE(x11.click(main_window, dialog->proceed.x, dialog->proceed.y));
    ASSERT_TRUE(wait_until([&] { return !dialog_on_screen().has_value(); }, page_timeout))
        << state(installer, x11, main_window);
    EXPECT_TRUE(installer.process->running());
    EXPECT_TRUE(x11.find_viewable(product_name).has_value());

    ASSERT_TRUE(wait_for_dialog()) << state(installer, x11, main_window);
    ASSERT_TRUE(x11.click(main_window, dialog->exit.x, dialog->exit.y));
    ASSERT_TRUE(wait_until([&] { return !x11.find_viewable(product_name).has_value(); }, page_timeout))
        << installer.diagnostics();
    const auto closed_at = std::chrono::steady_clock::now();
    const bool outlived_its_window = installer.process->running();
    const auto status = installer.process->wait_for(30s);
    const auto exited_after = std::chrono::steady_clock::now() - closed_at;
    ASSERT_TRUE(status.has_value()) << "the installer did not exit after Exit\n" << installer.diagnostics();
    EXPECT_EQ(*status, 0) << installer.diagnostics();
    RecordProperty("exit_ms_after_window_closed",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(exited_after).count()));
    // The order and a sanity bound only: the pause is about 1.5 s, a loaded machine stretches it.
    EXPECT_TRUE(outlived_its_window) << "the installer ended together with its window";
    EXPECT_LT(exited_after, 10s);
    EXPECT_TRUE(installer.logged("quit app"));
}

TEST(ShellStartup, WithoutADisplayTheInstallerFailsWithTheShellError)
{
    TempDir folder;
    fs::create_directories(folder.path() / "home");
    Child installer(
        {INSTALLER_EXECUTABLE},
        environment_with({{"HOME", (folder.path() / "home").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}),
        folder.path() / "out", folder.path() / "err");
    const auto status = installer.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(read_file(folder.path() / "err").starts_with("error while running application: cannot open display"))
        << read_file(folder.path() / "err");
}

} // namespace
