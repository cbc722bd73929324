// Picks the toolkit back-end for this system under the one name shell::Backend, whose *_impl
// members App forwards to after checking its input. Included only by the shell's own sources.
#pragma once

// Objective-C means the Cocoa back-end, also where its sources are only type-checked (Linux).
#if defined(__APPLE__) || defined(__OBJC__)
#include "shell/cocoa/backend.hpp"
#else
#include "shell/gtk/backend.hpp"
#endif

#include <optional>
#include <string_view>

#include "shell/origin.hpp"

namespace shell {

// How every back-end starts: the declared windows in order, then the set-up hook. The first
// failure ends it, and the back-end then closes what was opened and stops its loop.
[[nodiscard]] support::Result<void> open_declared_windows(Backend& backend);

// What every back-end does with a message a window's page posted (`text` absent when it was not
// text): a sender other than the app's own page is refused; commands go to the handler, close
// interception to `intercept_close`, a window size to `resize`. A malformed message is rejected
// with what was wrong.
void handle_bridge_text(Backend& backend, const std::string& window, const Sender& sender,
                        std::optional<std::string_view> text, Reply answer, bool& intercept_close,
                        const std::function<void(WindowSize)>& resize);

} // namespace shell
