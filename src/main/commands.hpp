// The page's commands: the dispatcher checks a call's name and text arguments and runs its body
// on the main thread (log, init, preferred_languages, post_state_to_tracer, write_extra_app_info,
// proxy_sign_in, proxy_sign_in_cancel) or on a worker task (install, quit_app). Called on the main thread; every
// outcome goes back through the reply.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "install/app_info.hpp"
#include "install/events.hpp"
#include "shell/app.hpp"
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
    virtual void exit(int code) = 0;
};

using InstallBody = std::function<void(EventSink&, AppInfo)>;

struct Commands {
    CommandHost& host;
    InstallBody install;
    std::chrono::milliseconds quit_delay = std::chrono::milliseconds(1500);
};

// `commands` must outlive the tasks it starts: in the installer it lives until the process ends.
void dispatch(const Commands& commands, shell::Invocation call);

} // namespace installer
