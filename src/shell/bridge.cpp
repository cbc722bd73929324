/*
 * Carries calls between the page and native code as JSON text. The injected script numbers each
 * call, keeps its resolver in a map and sends it through a message port to the bridge world, which
 * passes the text alone to the native handler; parse_bridge_message then turns it into a typed
 * message. What encode_answer writes travels back the same way and settles the promise with that
 * number. Calls made before the port arrives wait in a list. Events and close requests take
 * another path: native code evaluates a short script that calls the bridge object directly.
 */
#include "shell/bridge.hpp"

#include <cmath>

namespace shell {
namespace {

// Larger than any screen; a page asking for more has made a mistake we should not act on.
constexpr double max_window_side = 16384;

// Runs in the page's own world, top frame only. It cannot reach native code itself: it holds the
// one port that the bridge world hands over, and the bridge world is where the handler lives.
constexpr std::string_view injected_script = R"js((function () {
  'use strict';
  if (window.location.protocol !== 'app:' || window.__INSTALLER_BRIDGE__) {
    return;
  }
  var port = null;
  var waiting = [];
  var pending = new Map();
  var nextId = 1;
  // Taken once, only from this window itself: a frame could post a port of its own.
  window.addEventListener('message', function (event) {
    var data = event.data;
    if (port || event.source !== window || !data || data.installerBridgePort !== true || event.ports.length !== 1) {
      return;
    }
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = function (answer) {
      var reply = answer.data;
      var settle = reply && pending.get(reply.id);
      if (settle) {
        pending.delete(reply.id);
        settle(reply.text);
      }
    };
    waiting.forEach(function (request) { port.postMessage(request); });
    waiting = null;
  }, true);
  function post(message) {
    return new Promise(function (resolve) {
      var request = { id: nextId++, text: JSON.stringify(message) };
      pending.set(request.id, resolve);
      if (port) {
        port.postMessage(request);
      } else {
        waiting.push(request);
      }
    }).then(function (text) {
      var answer = JSON.parse(text);
      if (!answer.ok) {
        throw new Error(answer.error);
      }
      return answer.value;
    });
  }
  var listeners = new Map();
  var closeHandlers = new Map();
  function callEach(map, value) {
    Array.from(map.values()).forEach(function (handler) {
      try {
        handler(value);
      } catch (error) {
        console.error(error);
      }
    });
  }
  var bridge = {
    invoke: function (command, args) {
      return post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen: function (event, handler) {
      var name = String(event);
      var token = {};
      if (!listeners.has(name)) {
        listeners.set(name, new Map());
      }
      listeners.get(name).set(token, handler);
      return function () {
        var forEvent = listeners.get(name);
        if (forEvent) {
          forEvent.delete(token);
        }
      };
    },
    setWindowSize: function (width, height) {
      return post({ kind: 'setWindowSize', width: width, height: height }).then(function () {});
    },
    onCloseRequested: function (handler) {
      var token = {};
      closeHandlers.set(token, handler);
      if (closeHandlers.size === 1) {
        post({ kind: 'closeInterception', enabled: true }).catch(console.error);
      }
      return function () {
        if (closeHandlers.delete(token) && closeHandlers.size === 0) {
          post({ kind: 'closeInterception', enabled: false }).catch(console.error);
        }
      };
    },
    __emit: function (event, payload) {
      var forEvent = listeners.get(event);
      if (forEvent) {
        callEach(forEvent, payload);
      }
    },
    __closeRequested: function () {
      callEach(closeHandlers, undefined);
    }
  };
  Object.defineProperty(window, '__INSTALLER_BRIDGE__', {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false
  });
})();
)js";

// Runs in the bridge's own script world, in the top frame of a bridge window only, so no other
// frame and no page script can reach the native handler. The page gets a port, not the handler.
constexpr std::string_view world_script = R"js((function () {
  'use strict';
  if (window.location.protocol !== 'app:') {
    return;
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.installer;
  var pipe = new MessageChannel();
  function refusal(error) {
    return JSON.stringify({ ok: false, error: String((error && error.message) || error) });
  }
  pipe.port1.onmessage = function (event) {
    var request = event.data;
    if (!request || typeof request.id !== 'number' || typeof request.text !== 'string') {
      return;
    }
    new Promise(function (resolve) {
      if (!channel) {
        throw new Error('the installer bridge is not available');
      }
      resolve(channel.postMessage(request.text));
    }).then(function (text) {
      return String(text);
    }, refusal).then(function (text) {
      pipe.port1.postMessage({ id: request.id, text: text });
    });
  };
  window.postMessage({ installerBridgePort: true }, '*', [pipe.port2]);
})();
)js";

std::string dump_for_script(const nlohmann::ordered_json& value)
{
    // Indent -1 keeps the text on one line. The replace handler is needed because the default one
    // throws on invalid UTF-8.
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<int> window_side(const nlohmann::json& message, const char* key)
{
    const auto found = message.find(key);
    // JSON.stringify writes NaN and Infinity as null and drops undefined, so a page passing those
    // is stopped here, before the range check.
    if (found == message.end() || !found->is_number()) {
        return support::fail("window size message without a numeric {}", key);
    }
    const double value = found->get<double>();
    // The range is checked before rounding: 0.6 is refused although it would round to 1, and 800.5
    // passes and becomes 801. It also keeps the cast to int from overflowing.
    if (!std::isfinite(value) || value < 1 || value > max_window_side) {
        return support::fail("window {} {} is out of range (1 to {})", key, dump_for_script(*found), max_window_side);
    }
    return static_cast<int>(std::lround(value));
}

} // namespace

// Checks run from the outside in and stop at the first fault. Keys a kind does not use are
// ignored.
support::Result<BridgeMessage> parse_bridge_message(std::string_view text)
{
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return support::fail("invalid bridge message: not a JSON object");
    }
    // Looked up with find because [] on a const object is undefined behaviour when the key is
    // absent.
    const auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) {
        return support::fail("invalid bridge message: no kind");
    }
    if (*kind == "invoke") {
        const auto command = message.find("command");
        if (command == message.end() || !command->is_string()) {
            return support::fail("invalid bridge message: invoke without a command name");
        }
        // The type of args is not checked, so code that reads it cannot assume an object. It can
        // be absent even though the script fills in {}: JSON.stringify drops a function passed as
        // args.
        const auto args = message.find("args");
        return InvokeMessage{command->get<std::string>(), args == message.end() ? nlohmann::json::object() : *args};
    }
    if (*kind == "setWindowSize") {
        // Width comes first, so when both sides are wrong the page hears only about the width.
        auto width = window_side(message, "width");
        if (!width) {
            return std::unexpected(width.error());
        }
        auto height = window_side(message, "height");
        if (!height) {
            return std::unexpected(height.error());
        }
        return SetWindowSizeMessage{*width, *height};
    }
    if (*kind == "closeInterception") {
        const auto enabled = message.find("enabled");
        // Only a real boolean counts; 1 or "true" is rejected.
        if (enabled == message.end() || !enabled->is_boolean()) {
            return support::fail("invalid bridge message: closeInterception without enabled");
        }
        return CloseInterceptionMessage{enabled->get<bool>()};
    }
    // Dumped rather than inserted raw, so control characters in the page's text reach the message
    // as escapes.
    return support::fail("invalid bridge message: unknown kind {}", dump_for_script(*kind));
}

std::string encode_answer(const Answer& answer)
{
    nlohmann::ordered_json json;
    json["ok"] = answer.ok;
    if (answer.ok) {
        // The value goes out as a JSON string even when it holds JSON itself: the script parses
        // only the outer object, so the page receives text. An absent value gives
        // {"ok":true,"value":null}.
        json["value"] = answer.value ? nlohmann::ordered_json(*answer.value) : nullptr;
    } else {
        json["error"] = answer.error;
    }
    return dump_for_script(json);
}

// Its listener must be in place before the world script's port message is delivered; otherwise
// nobody takes the port and calls stay in the waiting list.
std::string_view bridge_script()
{
    return injected_script;
}

// When the handler is missing or fails, this script builds its own {"ok":false,"error":...}, so
// that shape must change together with encode_answer.
std::string_view bridge_world_script()
{
    return world_script;
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload)
{
    // The && guard makes this a no-op in a document without the bridge. The payload lands as a
    // literal, not a string: event "step" with {"n":1} ends in __emit("step", {"n":1}), and
    // listeners get an object.
    return "window.__INSTALLER_BRIDGE__ && window.__INSTALLER_BRIDGE__.__emit(" + script_string_literal(event) + ", " +
           dump_for_script(payload) + ");";
}

std::string_view close_requested_script()
{
    // The view covers a string literal, so it stays valid after the call.
    return "window.__INSTALLER_BRIDGE__ && window.__INSTALLER_BRIDGE__.__closeRequested();";
}

std::string script_string_literal(std::string_view text)
{
    // The quotes are part of the result, so callers add none: a"b becomes "a\"b".
    return dump_for_script(nlohmann::ordered_json(std::string(text)));
}

} // namespace shell
