// What the shell's end-to-end tests need around the installer: a temporary folder, child
// processes, a private X server and session bus, the X11 view of the windows, and waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/temp_dir.hpp"

namespace shell_e2e {

using namespace std::chrono_literals;

using test_files::read_file;
using test_files::TempDir;

// The current environment with `changes` applied; an empty value removes the variable.
[[nodiscard]] std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

// A child process with its output in files; ended (SIGTERM, then SIGKILL) when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const std::filesystem::path& output, const std::filesystem::path& errors,
          const std::filesystem::path& working_directory = {}, int extra_fd = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a signal), or nothing when still running after `timeout`.
    [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout);
    [[nodiscard]] bool running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Xvfb on a free display number and a session bus without service activation, both private to
// one test, so tests can run side by side and nothing from the desktop starts.
class Desktop {
public:
    explicit Desktop(const std::filesystem::path& folder);
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] const std::string& bus_address() const { return bus_address_; }

private:
    std::optional<Child> xvfb_;
    std::optional<Child> bus_;
    std::string display_;
    std::string bus_address_;
};

struct WindowGeometry {
    int x;
    int y;
    int width;
    int height;
};

// What a window shows, or an icon it offers: 0xAARRGGBB per pixel, row by row (alpha 0xff for a
// window's own pixels).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned long> pixels;

    [[nodiscard]] unsigned long at(int x, int y) const
    {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
    // The smallest rectangle that holds every pixel of exactly this 0xRRGGBB colour, if any.
    [[nodiscard]] std::optional<WindowGeometry> box_of(unsigned long colour) const;
};

// A connection to the test's X server.
class X11 {
public:
    explicit X11(const std::string& display);
    ~X11();
    X11(const X11&) = delete;
    X11& operator=(const X11&) = delete;

    // The top-level windows on screen with exactly this title.
    [[nodiscard]] std::vector<unsigned long> viewable_windows(std::string_view title);
    [[nodiscard]] std::optional<unsigned long> find_viewable(std::string_view title);
    [[nodiscard]] std::optional<WindowGeometry> geometry(unsigned long window);
    // The colour at a point of the window as 0xRRGGBB.
    [[nodiscard]] std::optional<unsigned long> pixel(unsigned long window, int x, int y);
    // Whether the window shows more than one colour, i.e. something was painted into it.
    [[nodiscard]] bool painted(unsigned long window);
    // What a window manager sends for the title bar's close button.
    void request_close(unsigned long window);
    [[nodiscard]] std::optional<Picture> picture(unsigned long window);
    // The icons the window gives the window manager (_NET_WM_ICON), largest first.
    [[nodiscard]] std::vector<Picture> icons(unsigned long window);
    // A left click at a point of the window, through the pointer as a user makes it; false when
    // the click could not be made.
    bool click(unsigned long window, int x, int y);
    // Moves the pointer to the screen's corner, off any window and button.
    bool move_pointer_away();

private:
    void* display_;
};

[[nodiscard]] bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The messages of the log lines written under `target` at INFO, in order.
[[nodiscard]] std::vector<std::string> info_messages(const std::filesystem::path& log_file,
                                                     std::string_view target = "online_installer");

} // namespace shell_e2e
