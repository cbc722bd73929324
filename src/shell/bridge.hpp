// The protocol between the page and native code: the script injected into bridge windows, the
// messages it posts, the answers it gets back and the scripts that deliver events. Any thread;
// a malformed message is an Error saying what was wrong, never a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace shell {

// The name of the native message handler, registered only in the bridge's own script world.
inline constexpr std::string_view bridge_handler_name = "installer";
inline constexpr std::string_view bridge_world_name = "installer-bridge";

struct InvokeMessage {
    std::string command;
    nlohmann::json args; // an object, or whatever the page sent in its place
};

struct SetWindowSizeMessage {
    int width;
    int height;
};

struct CloseInterceptionMessage {
    bool enabled;
};

using BridgeMessage = std::variant<InvokeMessage, SetWindowSizeMessage, CloseInterceptionMessage>;

[[nodiscard]] support::Result<BridgeMessage> parse_bridge_message(std::string_view text);

// What a command answers: a value (absent for an empty answer) or a rejection message.
struct Answer {
    bool ok = true;
    std::optional<std::string> value;
    std::string error;
};

// The JSON text handed back to the injected script, which resolves or rejects the call with it.
[[nodiscard]] std::string encode_answer(const Answer& answer);

// For the page's own world, top frame only: defines window.__INSTALLER_BRIDGE__ (invoke, listen,
// setWindowSize, onCloseRequested), and only on pages of the application's own `app:` origin.
[[nodiscard]] std::string_view bridge_script();

// For the bridge world (`bridge_world_name`), top frame only: holds the native handler and hands
// the page's world a port to it, so only the main frame's page can post messages.
[[nodiscard]] std::string_view bridge_world_script();

// A script that hands one event to the page's listeners; both values are JSON-encoded.
[[nodiscard]] std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

// A script that tells the page's close handlers the user asked to close the window.
[[nodiscard]] std::string_view close_requested_script();

// `text` as a script string literal: JSON-escaped, with every non-ASCII character (U+2028 and
// U+2029 included) as \u escapes and invalid UTF-8 replaced, so no text can end the literal.
[[nodiscard]] std::string script_string_literal(std::string_view text);

} // namespace shell
