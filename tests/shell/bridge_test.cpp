/*
 * Tests both ends of the bridge between page script and native code: parsing the messages the page
 * posts, and running the real bridge scripts in a JavaScript engine. load_bridge sets up a fake
 * browser window and loads the two scripts into it. A call then travels from the page's bridge
 * object over a message port to the bridge world's script, which posts it to the native handler,
 * and the answer comes back the same way. Events and close requests go the other way, as scripts
 * run in the page. What was posted piles up in sent, which the tests read back as JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/js_engine.hpp"
#include "shell/bridge.hpp"

namespace {

using test_js::JsEngine;

// Plays the top frame of a window on the `protocol` origin: a window whose 'message' events and
// MessageChannel ports deliver as the browser's do (asynchronously, with the posting window as the
// source), and a native handler, visible to the bridge world's script only, that records what the
// bridge posts and answers with `nextAnswer`, a JSON text as native code would send it.
void load_bridge(JsEngine& js, const std::string& protocol = "app:", bool with_handler = true)
{
    js.run(
        "var window = globalThis; var sent = []; var nextAnswer = '{\"ok\":true,\"value\":null}';"
        "var console = { error: function () {} };"
        "window.location = { protocol: '" +
        protocol +
        "' };"
        "var messageListeners = [];"
        "window.addEventListener = function (type, listener) {"
        "  if (type === 'message') messageListeners.push(listener); };"
        "function dispatchMessage(source, data, ports) {"
        "  var stopped = false;"
        "  var event = { source: source, data: data, ports: ports || [],"
        "                stopImmediatePropagation: function () { stopped = true; } };"
        "  for (var i = 0; i < messageListeners.length && !stopped; ++i) messageListeners[i](event); }"
        "window.postMessage = function (data, origin, ports) {"
        "  Promise.resolve().then(function () { dispatchMessage(window, data, ports); }); };"
        "function MessageChannel() {"
        "  var one = { onmessage: null }, two = { onmessage: null };"
        "  function link(from, to) { from.postMessage = function (data) {"
        "    Promise.resolve().then(function () { if (to.onmessage) to.onmessage({ data: data }); }); }; }"
        "  link(one, two); link(two, one); this.port1 = one; this.port2 = two; }");
    // Runs while window.webkit does not exist yet, so the page's half cannot have picked up the
    // native handler.
    js.run(std::string(shell::bridge_script()));
    // The bridge world sees the handler; the page's world never does.
    if (with_handler) {
        js.run(
            "window.webkit = { messageHandlers: { installer: { postMessage: function (text) {"
            "  sent.push(JSON.parse(text)); return Promise.resolve(nextAnswer); } } } };");
    }
    // Without the handler this script still runs, which lets a test see how calls fail when native
    // code cannot be reached.
    js.run(std::string(shell::bridge_world_script()));
    // Both worlds share one global object here, so the handler is removed before any test code
    // runs. Later calls still reach sent, through what the bridge world's script has kept.
    js.run("delete window.webkit;");
}

} // namespace

TEST(BridgeMessage, ParsesEachKindAndRefusesMalformedOnes)
{
    struct Case {
        const char* text;
        const char* error; // empty when the message is valid
    };
    // A size may be a fraction but must be a number from 1 to 16384. The text for 1e300 shows the
    // value as it was sent, so the range is checked before any conversion to an integer, which
    // could not hold it.
    const Case cases[] = {
        {R"({"kind":"invoke","command":"log","args":{"message":"hi"}})", ""},
        {R"({"kind":"invoke","command":"init"})", ""},
        {R"({"kind":"setWindowSize","width":588,"height":388})", ""},
        {R"({"kind":"setWindowSize","width":587.6,"height":1})", ""},
        {R"({"kind":"closeInterception","enabled":true})", ""},
        {R"(not json)", "invalid bridge message: not a JSON object"},
        {R"(["invoke"])", "invalid bridge message: not a JSON object"},
        {R"({"command":"log"})", "invalid bridge message: no kind"},
        {R"({"kind":"invoke","command":7})", "invalid bridge message: invoke without a command name"},
        {R"({"kind":"eval","code":"1"})", R"(invalid bridge message: unknown kind "eval")"},
        {R"({"kind":"setWindowSize","width":"588","height":388})", "window size message without a numeric width"},
        {R"({"kind":"setWindowSize","width":588,"height":null})", "window size message without a numeric height"},
        {R"({"kind":"setWindowSize","width":0,"height":388})", "window width 0 is out of range (1 to 16384)"},
        {R"({"kind":"setWindowSize","width":588,"height":1e300})", "window height 1e+300 is out of range (1 to 16384)"},
        {R"({"kind":"closeInterception","enabled":"yes"})",
         "invalid bridge message: closeInterception without enabled"},
    };
    for (const auto& c : cases) {
        const auto message = shell::parse_bridge_message(c.text);
        if (*c.error == '\0') {
            // GoogleTest evaluates the streamed part only on failure, so error() is not called on
            // a message that parsed.
            EXPECT_TRUE(message.has_value()) << c.text << ": " << message.error().message();
        } else {
            ASSERT_FALSE(message.has_value()) << c.text;
            EXPECT_EQ(message.error().message(), c.error) << c.text;
        }
    }
    const auto invoke = shell::parse_bridge_message(R"({"kind":"invoke","command":"init"})");
    ASSERT_TRUE(std::holds_alternative<shell::InvokeMessage>(*invoke));
    // A call without args is given an empty object, so a handler does not have to tell missing
    // arguments from none.
    EXPECT_EQ(std::get<shell::InvokeMessage>(*invoke).args, nlohmann::json::object());
    const auto size = shell::parse_bridge_message(R"({"kind":"setWindowSize","width":587.6,"height":388})");
    // 587.6 becomes 588: sizes are rounded to the nearest integer, where cutting off would give
    // 587.
    EXPECT_EQ(std::get<shell::SetWindowSizeMessage>(*size).width, 588);
}

TEST(BridgeScript, CallsResolveWithTheAnswerOrRejectWithAnErrorCarryingTheMessage)
{
    JsEngine js;
    load_bridge(js);
    struct Case {
        shell::Answer answer;
        std::string outcome;
    };
    // A result is handed to the page as text, not as a parsed value, so the second outcome holds a
    // string with its own escaped quotes. No result at all arrives as null.
    const Case cases[] = {
        {{true, std::nullopt, {}}, R"(["resolved",null])"},
        {{true, R"({"env":{"traceURL":"a\"b"}})", {}}, R"(["resolved","{\"env\":{\"traceURL\":\"a\\\"b\"}}"])"},
        {{false, std::nullopt, "command Install not found"}, R"(["rejected",true,"command Install not found"])"},
    };
    for (const auto& c : cases) {
        // Encoded twice on purpose: encode_answer makes the JSON text that native code sends, and
        // script_string_literal makes that text a literal the script can assign.
        js.run("nextAnswer = " + shell::script_string_literal(shell::encode_answer(c.answer)) +
               ";"
               "var outcome = null;"
               "window.__INSTALLER_BRIDGE__.invoke('init').then("
               "  function (value) { outcome = ['resolved', value]; },"
               "  function (error) { outcome = ['rejected', error instanceof Error, error.message]; });");
        // Read in a separate run, because the promise callbacks set outcome only after the calling
        // script has finished. run gives the value back as JSON.
        EXPECT_EQ(js.run("outcome"), c.outcome);
    }
    // invoke was called without arguments, and the posted message still carries an empty args
    // object.
    EXPECT_EQ(js.run("sent[0]"), R"({"kind":"invoke","command":"init","args":{}})");
}

TEST(BridgeScript, EventsReachListenersExactlyAndNeverRunAsCode)
{
    JsEngine js;
    load_bridge(js);
    js.run(
        "var got = [];"
        "var stop = window.__INSTALLER_BRIDGE__.listen('install_state_changed', function (p) { got.push(p); });"
        "window.__INSTALLER_BRIDGE__.listen('install_state_changed', function () { throw new Error('x'); });");
    // ordered_json keeps the keys as written, so dump can be compared with JSON.stringify
    // character by character. The role text tries to break out of quotes, a call and a script
    // element, and holds U+2028 and U+2029. 123456789012 does not fit 32 bits but is exact as a
    // JavaScript number.
    const nlohmann::ordered_json payloads[] = {
        {{"state", "Parsing"}, {"role", nullptr}, {"progress", nullptr}, {"total_bytes", nullptr}},
        {{"state", "Installing"},
         {"role", "');pwned=1;('\"\\</script>\u2028\u2029"},
         {"progress", 12.5},
         {"total_bytes", 123456789012ull}},
    };
    for (const auto& payload : payloads) {
        // The listener looks up the global got at each event, so a new array is enough to forget
        // the previous payload.
        js.run("got = [];");
        js.run(shell::event_script("install_state_changed", payload));
        EXPECT_EQ(js.run("got.length"), "1");
        EXPECT_EQ(js.text("JSON.stringify(got[0])"), payload.dump()) << "a throwing listener stops no other";
    }
    // An event name is data too.
    js.run(shell::event_script("x');pwned=1;('", nlohmann::ordered_json::object()));
    // Tried with both kinds of quote, so the check holds whichever one the generated script puts
    // around the name.
    js.run(shell::event_script("\");pwned=1;(\"", nlohmann::ordered_json::object()));
    // typeof gives "undefined" for a name that was never assigned, where reading pwned directly
    // would throw.
    EXPECT_EQ(js.run("typeof pwned"), R"("undefined")");

    js.run("stop(); got = [];");
    js.run(shell::event_script("install_state_changed", payloads[0]));
    EXPECT_EQ(js.run("got.length"), "0");
}

TEST(BridgeScript, CloseInterceptionIsOnWhileAnyHandlerIsRegistered)
{
    JsEngine js;
    load_bridge(js);
    // The handlers add 1 and 10, so the sum tells which of them ran and how often: 11 means each
    // ran once.
    js.run(
        "var calls = 0; var bridge = window.__INSTALLER_BRIDGE__;"
        "var stopA = bridge.onCloseRequested(function () { calls += 1; });"
        "var stopB = bridge.onCloseRequested(function () { calls += 10; });");
    // Two registrations post one message, because only the step from no handler to one changes
    // anything for the native side.
    EXPECT_EQ(js.run("sent"), R"([{"kind":"closeInterception","enabled":true}])");
    js.run(std::string(shell::close_requested_script()));
    EXPECT_EQ(js.run("calls"), "11");
    // Stopping A a second time must not count as stopping B. If it did, the count would reach zero
    // and a second message would be sent while B is still registered.
    js.run("stopA(); stopA();");
    EXPECT_EQ(js.run("sent.length"), "1");
    js.run("stopB();");
    EXPECT_EQ(js.run("sent[1]"), R"({"kind":"closeInterception","enabled":false})");
}

TEST(BridgeScript, WindowSizeIsPostedAndResolvesWithNothing)
{
    JsEngine js;
    load_bridge(js);
    // The comparison is put into an array, since undefined itself has no JSON form to read back.
    js.run(
        "var outcome = 'pending';"
        "window.__INSTALLER_BRIDGE__.setWindowSize(588, 388).then(function (v) { outcome = [v === undefined]; });");
    EXPECT_EQ(js.run("outcome"), "[true]");
    EXPECT_EQ(js.run("sent[0]"), R"({"kind":"setWindowSize","width":588,"height":388})");
}

TEST(BridgeScript, APortPostedByAFrameIsIgnoredAndCallsGoToTheBridgeWorldOnly)
{
    JsEngine js;
    load_bridge(js);
    // A frame's port arrives first: the page must not send its calls there.
    js.run(
        "var frameWindow = {}; var forged = new MessageChannel(); var stolen = [];"
        "forged.port1.onmessage = function (event) { stolen.push(event.data); };"
        "dispatchMessage(frameWindow, { installerBridgePort: true }, [forged.port2]);"
        "var outcome = null;"
        "window.__INSTALLER_BRIDGE__.invoke('log', { message: 'hi' }).then("
        "  function (value) { outcome = ['resolved', value]; });");
    EXPECT_EQ(js.run("outcome"), R"(["resolved",null])");
    // Checked along with the outcome, since a call could be answered properly and still leak to
    // the frame.
    EXPECT_EQ(js.run("stolen"), "[]");
    EXPECT_EQ(js.run("sent"), R"([{"kind":"invoke","command":"log","args":{"message":"hi"}}])");
    // A second port, even from the window itself, does not replace the first.
    js.run(
        "var late = new MessageChannel(); var taken = [];"
        "late.port1.onmessage = function (event) { taken.push(event.data); };"
        "dispatchMessage(window, { installerBridgePort: true }, [late.port2]);"
        "window.__INSTALLER_BRIDGE__.invoke('init');");
    EXPECT_EQ(js.run("taken"), "[]");
    // The log call and this init call both reached the native side, so the bridge still uses its
    // first port.
    EXPECT_EQ(js.run("sent.length"), "2");
}

TEST(BridgeScript, WithoutTheNativeHandlerCallsAreRejectedNotLeftPending)
{
    JsEngine js;
    load_bridge(js, "app:", false);
    // Starting from 'pending' separates a call that was never settled from one that was rejected,
    // which is the difference tested here.
    js.run(
        "var outcome = 'pending'; window.__INSTALLER_BRIDGE__.invoke('init').then("
        "  function () { outcome = 'resolved'; }, function (error) { outcome = error.message; });");
    EXPECT_EQ(js.run("outcome"), R"("the installer bridge is not available")");
}

TEST(BridgeScript, PagesOfOtherOriginsGetNoBridge)
{
    // Each protocol gets a new engine, so no bridge object can be left over from an earlier round.
    for (const char* protocol : {"https:", "http:", "file:", "about:"}) {
        JsEngine js;
        load_bridge(js, protocol);
        EXPECT_EQ(js.run("typeof window.__INSTALLER_BRIDGE__"), R"("undefined")") << protocol;
    }
}

TEST(ScriptStringLiteral, EveryTextComesBackUnchanged)
{
    JsEngine js;
    // Covers both quote kinds, backslashes, line breaks, the U+2028 and U+2029 separators, script
    // tags, template syntax and text outside ASCII. The last entry is given its length of 8, since
    // a plain C string would end at the NUL after three characters.
    const std::string texts[] = {
        "",
        "plain",
        "it's",
        "say \"hi\"",
        "back\\slash",
        "line\nbreak\r\n",
        "tab\t",
        "\u2028\u2029",
        "</script><script>pwned=1</script>",
        "${pwned=1}`",
        "ünïcødé 中文 😀",
        std::string("nul\0byte", 8),
    };
    for (const auto& text : texts) {
        const std::string literal = shell::script_string_literal(text);
        // A raw line break would end a quoted JavaScript literal early, so it must be written as
        // an escape.
        EXPECT_EQ(literal.find_first_of("\n\r"), std::string::npos) << literal;
        // The text goes through the engine and returns as JSON, so parsing that gives the string
        // the script really saw.
        EXPECT_EQ(nlohmann::json::parse(js.run("var s = " + literal + "; s")), text) << literal;
    }
    // One check after the loop is enough, because all texts ran in the same engine and an
    // assignment would have stayed.
    EXPECT_EQ(js.run("typeof pwned"), R"("undefined")");
    // Text that is not UTF-8 still makes one literal, with the bad byte replaced.
    EXPECT_EQ(js.text("var s = " + shell::script_string_literal("a\xff'b") + "; s"), "a\uFFFD'b");
}
