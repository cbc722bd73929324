/*
 * Runs helper programs as child processes, builds a private X server and message bus from them,
 * and inspects or drives windows through Xlib and xdotool. Desktop starts Xvfb and dbus-daemon as
 * Child objects and learns the display number and bus address from a pipe that each inherits. X11
 * connects to a display by name; the window ids it finds by title are what its measuring,
 * capturing and clicking methods take. Waiting is done by polling against a steady-clock deadline,
 * so a stuck helper ends in a timeout instead of a hang.
 */
#include "e2e/shell_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace shell_e2e {

namespace fs = std::filesystem;

// Copies this process's environment with the given changes applied. An empty value removes the
// variable: {{"DISPLAY", ":5"}, {"LANG", ""}} sets DISPLAY and drops LANG. Changed names are
// skipped in the copy and appended afterwards, so an old value cannot remain beside the new one.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = std::string(text.substr(0, text.find('=')));
        if (!changes.contains(name)) {
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) {
            result.push_back(name + "=" + value);
        }
    }
    return result;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& output,
             const fs::path& errors, const fs::path& working_directory, int extra_fd)
{
    // These arrays only borrow the strings' storage, so argv and environment must stay unchanged
    // until the fork. Both are built before it, which leaves the child no allocation of its own to
    // do here.
    std::vector<char*> raw_argv;
    for (const auto& argument : argv) {
        raw_argv.push_back(const_cast<char*>(argument.c_str()));
    }
    raw_argv.push_back(nullptr);
    std::vector<char*> raw_environment;
    for (const auto& entry : environment) {
        raw_environment.push_back(const_cast<char*>(entry.c_str()));
    }
    raw_environment.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // The child reports setup failures through its exit status: 126 for a file or directory it
    // cannot open or enter, 127 when the program cannot be executed. It leads its own process
    // group, which lets the destructor signal its descendants too. execvpe looks the program up in
    // this process's PATH, not in the environment passed in.
    if (pid_ == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null < 0) {
            ::_exit(126);
        }
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Clears close-on-exec so that the descriptor survives into the program. This happens
        // after the fork, so the parent's copy keeps its flag.
        if (extra_fd >= 0) {
            ::fcntl(extra_fd, F_SETFD, 0);
        }
        if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) {
            ::_exit(126);
        }
        ::setpgid(0, 0);
        ::execvpe(raw_argv[0], raw_argv.data(), raw_environment.data());
        ::_exit(127);
    }
}

Child::~Child()
{
    // Once the child has been reaped its pid may belong to another process, so nothing may be
    // signalled then.
    if (pid_ <= 0 || status_) {
        return;
    }
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // The signals go to both the group and the pid, because a child that has not yet reached
    // setpgid has no group of its own. Three seconds after SIGTERM, SIGKILL follows.
    if (!wait_for(3s)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        (void)wait_for(3s);
    }
}

// Reaps the child if it ends in time and keeps the status, so later calls return the same value
// without another waitpid. An empty result means it had not ended by the deadline. A zero timeout
// still checks once.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // Death by signal is mapped as shells do it: SIGKILL, number 9, becomes 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

// Not a pure query: it may reap the child and store its status.
bool Child::running()
{
    return !wait_for(0ms).has_value();
}

namespace {

// Reads the one line a program writes to the pipe it was handed (Xvfb's display number,
// dbus-daemon's address).
std::string read_announcement(int fd, std::chrono::milliseconds timeout)
{
    // Takes over fd and closes it before returning or throwing. The descriptor is made
    // non-blocking so that a silent helper cannot hold the read past the deadline. End of file is
    // treated like "nothing yet", so a helper that died early is reported only when the time is
    // up.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ::close(fd);
    if (text.find('\n') == std::string::npos) {
        throw std::runtime_error("no announcement from a helper program: " + text);
    }
    return text.substr(0, text.find('\n'));
}

// With unix:tmpdir the daemon chooses its own socket name under /tmp, which is why the address has
// to be read back after the start. The policy lets any client own any name and eavesdrop.
constexpr std::string_view bus_config =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

Desktop::Desktop(const fs::path& folder)
{
    int display_pipe[2];
    // Close-on-exec keeps both ends out of unrelated children; Child lifts it for the write end
    // alone. The parent closes its own write end once the child has it.
    if (::pipe2(display_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // With -displayfd Xvfb picks a free display number itself and writes it to the pipe, so
    // parallel runs do not compete for a fixed one.
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0",
                                           "1280x800x24", "-nolisten", "tcp"},
                  environment_with({}), folder / "xvfb.out", folder / "xvfb.err", fs::path(), display_pipe[1]);
    ::close(display_pipe[1]);
    display_ = ":" + read_announcement(display_pipe[0], 20s);

    std::ofstream(folder / "bus.conf") << bus_config;
    int bus_pipe[2];
    if (::pipe2(bus_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // --nofork keeps the daemon in the process that Child started, so destroying the Child stops
    // the daemon itself.
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                                          "--print-address=" + std::to_string(bus_pipe[1])},
                 environment_with({}), folder / "bus.out", folder / "bus.err", fs::path(), bus_pipe[1]);
    ::close(bus_pipe[1]);
    bus_address_ = read_announcement(bus_pipe[0], 20s);
}

X11::X11(const std::string& display) : display_(XOpenDisplay(display.c_str()))
{
    // Throwing here means the destructor does not run, so XCloseDisplay is not handed a null
    // display. The error handler set below applies to the whole process, not just to this
    // connection.
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open X display " + display);
    }
    // Windows come and go while the installer starts: a request about one that has just gone must
    // fail that call (its return value says so), not end the test process as Xlib's default does.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11::~X11()
{
    XCloseDisplay(static_cast<Display*>(display_));
}

// Xlib lists children from bottom to top, so with several matches this gives the lowest one in the
// stack.
std::optional<unsigned long> X11::find_viewable(std::string_view title)
{
    const auto windows = viewable_windows(title);
    return windows.empty() ? std::nullopt : std::optional(windows.front());
}

// Looks only at direct children of the root and compares the whole title. A window that a window
// manager had put inside a frame would not be found.
std::vector<unsigned long> X11::viewable_windows(std::string_view title)
{
    auto* display = static_cast<Display*>(display_);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return {};
    }
    std::vector<unsigned long> found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // A window destroyed since the tree was read makes this call return 0 and is skipped.
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) {
                found.push_back(children[i]);
            }
            XFree(name);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The position is relative to the parent window, which for ids from viewable_windows is the root,
// so it is a screen position.
std::optional<WindowGeometry> X11::geometry(unsigned long window)
{
    auto* display = static_cast<Display*>(display_);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return std::nullopt;
    }
    return WindowGeometry{attributes.x, attributes.y, attributes.width, attributes.height};
}

// Takes x and y relative to the window. The result is empty if the image cannot be fetched, for
// instance because the window is gone or the point lies outside it. Masking to 24 bits drops a
// possible alpha byte.
std::optional<unsigned long> X11::pixel(unsigned long window, int x, int y)
{
    auto* display = static_cast<Display*>(display_);
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
}

// Counts a window as painted once a sampled pixel differs from the top-left one, so a window
// filled with a single colour is not painted. Every third column and row is sampled, which means
// details one or two pixels wide can be missed.
bool X11::painted(unsigned long window)
{
    const auto size = geometry(window);
    if (!size || size->width < 2 || size->height < 2) {
        return false;
    }
    auto* display = static_cast<Display*>(display_);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(size->width),
                              static_cast<unsigned>(size->height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    const unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < size->height && !varied; y += 3) {
        for (int x = 0; x < size->width && !varied; x += 3) {
            varied = XGetPixel(image, x, y) != first;
        }
    }
    XDestroyImage(image);
    return varied;
}

// Asks the application to close the window, as a window manager's close button does; the
// application decides what follows, so callers must wait for the effect. No reply is read here, so
// without the XFlush the message could stay in Xlib's buffer.
void X11::request_close(unsigned long window)
{
    auto* display = static_cast<Display*>(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

std::optional<WindowGeometry> Picture::box_of(unsigned long colour) const
{
    // The edges start inverted so that the first match sets all four, and right stays at -1 if
    // nothing matches.
    int left = width;
    int top = height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Only the pixel is masked, so colour must come without an alpha byte, as 0xRRGGBB, or
            // it cannot match.
            if ((at(x, y) & 0xffffff) == colour) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    // Both edges are inclusive: matches from x = 3 to x = 7 give a width of 5.
    return WindowGeometry{left, top, right - left + 1, bottom - top + 1};
}

std::optional<Picture> X11::picture(unsigned long window)
{
    const auto size = geometry(window);
    if (!size || size->width < 1 || size->height < 1) {
        return std::nullopt;
    }
    auto* display = static_cast<Display*>(display_);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(size->width),
                              static_cast<unsigned>(size->height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    Picture picture{size->width, size->height, {}};
    picture.pixels.reserve(static_cast<std::size_t>(size->width) * static_cast<std::size_t>(size->height));
    for (int y = 0; y < size->height; ++y) {
        for (int x = 0; x < size->width; ++x) {
            // Stored row by row with alpha forced to opaque, so 0x102030 becomes 0xff102030.
            picture.pixels.push_back(0xff000000ul | (XGetPixel(image, x, y) & 0xffffff));
        }
    }
    XDestroyImage(image);
    return picture;
}

// Reads the icons a window publishes, widest first. A missing property gives an empty list.
std::vector<Picture> X11::icons(unsigned long window)
{
    auto* display = static_cast<Display*>(display_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    // The length limit counts 32-bit units, not bytes.
    if (XGetWindowProperty(display, window, property, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) != Success ||
        data == nullptr) {
        return {};
    }
    // Xlib hands 32-bit items over as longs: width, height, then width * height pixels, per icon.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    std::vector<Picture> icons;
    // Each icon takes 2 + width * height items: a 16 x 16 one fills 258, so the next starts at
    // index 258.
    for (unsigned long at = 0; format == 32 && at + 2 <= count;) {
        Picture icon{static_cast<int>(items[at]), static_cast<int>(items[at + 1]), {}};
        const unsigned long size = items[at] * items[at + 1];
        // An empty icon or one that claims more items than remain ends the reading; those already
        // read are kept.
        if (size == 0 || at + 2 + size > count) {
            break;
        }
        for (unsigned long i = 0; i < size; ++i) {
            // A long may be wider than 32 bits, so the mask keeps just the item's own bits. Unlike
            // in picture(), the alpha stays as published.
            icon.pixels.push_back(items[at + 2 + i] & 0xffffffff);
        }
        icons.push_back(std::move(icon));
        at += 2 + size;
    }
    XFree(data);
    std::ranges::sort(icons, [](const Picture& a, const Picture& b) { return a.width > b.width; });
    return icons;
}

namespace {

// Succeeds only if xdotool exits with 0 within 20 seconds. On a timeout the empty status compares
// unequal to 0, and the Child's destructor then stops the process.
bool run_xdotool(Display* display, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "xdotool");
    Child xdotool(arguments, environment_with({{"DISPLAY", DisplayString(display)}}), "/dev/null", "/dev/null");
    return xdotool.wait_for(20s) == 0;
}

} // namespace

// The point is relative to the window. True means xdotool succeeded, not that the application has
// handled the click yet.
bool X11::click(unsigned long window, int x, int y)
{
    return run_xdotool(static_cast<Display*>(display_), {"mousemove", "--window", std::to_string(window),
                                                         std::to_string(x), std::to_string(y), "click", "1"});
}

// Moves to the screen's top-left corner, so a window covering that corner still has the pointer
// over it.
bool X11::move_pointer_away()
{
    return run_xdotool(static_cast<Display*>(display_), {"mousemove", "0", "0"});
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// slow condition can overrun the timeout, since it is not interrupted.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> info_messages(const fs::path& log_file, std::string_view target)
{
    // For the target "setup" the marker is "[setup][INFO] ". Whatever precedes it on the line is
    // dropped, and messages keep the order of the log.
    const std::string marker = "[" + std::string(target) + "][INFO] ";
    std::vector<std::string> messages;
    std::istringstream lines(read_file(log_file));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(marker);
        if (at != std::string::npos) {
            messages.push_back(line.substr(at + marker.size()));
        }
    }
    return messages;
}

} // namespace shell_e2e
