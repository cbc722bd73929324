// The windows the commands name and what they need from the shell, apart from the commands
// themselves so that the command bodies and the dispatcher can share them.
#pragma once

#include <string_view>

#include "install/events.hpp"
#include "support/error.hpp"

namespace installer {

inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view tracer_window = "TRACER_WINDOW";

// What the commands need from the shell; events (EventSink) may be sent from any thread.
class CommandHost : public EventSink {
public:
    // Main thread: the window starts loading the address; nothing waits for the load.
    [[nodiscard]] virtual support::Result<void> load_url(std::string_view window, std::string_view url) = 0;
    // Any thread: both are handed to the main thread. close_window returns once the window is
    // closed, so that the pause before quitting counts from what the user sees.
    virtual void close_window(std::string_view window) = 0;
    // Any thread: returns once the window has no address left to load, or after the longest the
    // addresses still outstanding may take (shell::LoadQueue::drain_bound).
    virtual void wait_for_loads(std::string_view window) = 0;
    virtual void exit(int code) = 0;
};

} // namespace installer
