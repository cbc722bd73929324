// The page's commands: the dispatcher checks a call's name and text arguments and runs its body
// on the main thread (log, init, preferred_languages, post_state_to_tracer, write_extra_app_info,
// proxy_sign_in, proxy_sign_in_cancel) or on a worker task (install, quit_app). Called on the main thread; every
// outcome goes back through the reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "install/app_info.hpp"
#include "install/events.hpp"
#include "install/proxy_sign_in.hpp"
#include "main/command_host.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace installer {

using InstallBody = std::function<void(EventSink&, AppInfo)>;

struct Commands {
    CommandHost& host;
    InstallBody install;
    std::chrono::milliseconds quit_delay = std::chrono::milliseconds(1500);
    // The window's sign-in at proxies, which proxy_sign_in answers; none: the command is refused.
    std::shared_ptr<ProxySignInPrompt> sign_in = nullptr;
};

// `commands` must outlive the tasks it starts: in the installer it lives until the process ends.
void dispatch(const Commands& commands, shell::Invocation call);

} // namespace installer
