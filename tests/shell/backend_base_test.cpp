/*
 * Tests the window and backend logic that needs no real window: null handles and small fakes take
 * the place of the platform. Bridge messages are posted through a Delivery, which collects
 * whatever comes out: a command call, a window size or an answer. Further tests cover which
 * addresses a window may load or get events on, and when closing a window ends the process. For
 * the last, a window is first taken out of the backend, and only then is the backend asked whether
 * to end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/backend_base.hpp"

namespace {

using shell::Sender;
using shell::WindowConfig;
using shell::WindowState;

WindowConfig config(std::string label, std::string page, bool bridge)
{
    WindowConfig result;
    result.label = std::move(label);
    result.page = std::move(page);
    result.bridge = bridge;
    return result;
}

// One bridge message through a window, with what came out of it.
struct Delivery {
    // The default is a window that has the bridge and shows its own page, so a refusal comes from
    // the sender, the text or the handler settings.
    WindowState window{nullptr, config("main", "index.html", true)};
    std::vector<shell::Invocation> calls;
    std::vector<shell::WindowSize> sizes;
    std::optional<shell::Answer> answer;
    // Set these two before post, which reads handler when it builds the callback.
    bool handler = true;
    bool handler_throws = false;

    // The callbacks capture this, so the Delivery must stay in place for as long as a call or
    // reply from it is alive.
    void post(const Sender& sender, std::optional<std::string_view> text)
    {
        // Stays empty when handler is false, which is how a window with no registered command
        // handler is played.
        shell::CommandHandler on_command;
        if (handler) {
            on_command = [this](shell::Invocation call) {
                if (handler_throws) {
                    // Thrown before the call is stored, so the call is destroyed with its reply
                    // unused, and that alone must produce an answer.
                    throw std::runtime_error("handler broke");
                }
                // Keeping the call also keeps its reply alive, so no answer appears until the
                // Delivery goes away.
                calls.push_back(std::move(call));
            };
        }
        window.handle_bridge_text(on_command, sender, text,
                                  shell::Reply([this](shell::Answer given) { answer = std::move(given); }),
                                  [this](shell::WindowSize size) { sizes.push_back(size); });
    }
};

// Every field is right here: the window has the bridge, the sender is the main frame, and both the
// sender's origin and the page shown are the app's own.
const Sender own_page{true, true, "app://localhost", "app://localhost/index.html"};
constexpr std::string_view log_call = R"({"kind":"invoke","command":"log","args":{"message":"hi"}})";

TEST(BridgeMessages, OnlyTheMainFrameOfTheAppsOwnPageReachesTheHandler)
{
    // Each row spoils exactly one field of own_page, so each check has to refuse by itself and
    // cannot lean on another.
    const struct {
        const char* name;
        Sender sender;
    } refused[] = {
        {"window without the bridge", {false, true, "app://localhost", "app://localhost/index.html"}},
        {"frame inside the page", {true, false, "app://localhost", "app://localhost/index.html"}},
        {"another origin", {true, true, "http://127.0.0.1:9", "app://localhost/index.html"}},
        {"a remote page shown", {true, true, "app://localhost", "http://127.0.0.1:9/index.html"}},
    };
    for (const auto& sender : refused) {
        Delivery delivery;
        delivery.post(sender.sender, log_call);
        EXPECT_TRUE(delivery.calls.empty()) << sender.name;
        // A refused sender is still answered, so its call fails at once and does not hang.
        ASSERT_TRUE(delivery.answer.has_value()) << sender.name;
        EXPECT_FALSE(delivery.answer->ok) << sender.name;
        EXPECT_EQ(delivery.answer->error, "commands are accepted only from the installer's own page") << sender.name;
    }

    Delivery delivery;
    delivery.post(own_page, log_call);
    ASSERT_EQ(delivery.calls.size(), 1u);
    EXPECT_EQ(delivery.calls[0].command, "log");
    EXPECT_EQ(delivery.calls[0].args, nlohmann::json({{"message", "hi"}}));
    EXPECT_EQ(delivery.calls[0].window, "main");
    EXPECT_FALSE(delivery.answer.has_value()) << "the command answers, not the bridge";
}

TEST(BridgeMessages, EachKindGoesToItsPlaceAndAnythingElseIsRejectedWithTheReason)
{
    Delivery sizing;
    sizing.post(own_page, R"({"kind":"setWindowSize","width":588,"height":388})");
    ASSERT_EQ(sizing.sizes.size(), 1u);
    EXPECT_EQ(sizing.sizes[0].width, 588);
    EXPECT_EQ(sizing.sizes[0].height, 388);
    // Unlike a command, a size message is answered by the bridge itself, so a successful answer
    // must already be there.
    EXPECT_TRUE(sizing.answer && sizing.answer->ok);

    Delivery closing;
    closing.post(own_page, R"({"kind":"closeInterception","enabled":true})");
    EXPECT_TRUE(closing.window.intercept_close);
    // Sent through the same Delivery, because the flag lives in the window and has to be switched
    // back off.
    closing.post(own_page, R"({"kind":"closeInterception","enabled":false})");
    EXPECT_FALSE(closing.window.intercept_close);

    // The first two rows fail on the message itself. The last two send a valid call and fail
    // because of the handler, so their text is the same log_call.
    const struct {
        const char* name;
        std::optional<std::string_view> text;
        bool handler;
        bool handler_throws;
        std::string error;
    } rejected[] = {
        {"not text", std::nullopt, true, false, "invalid bridge message: not a string"},
        {"no kind", R"({"command":"log"})", true, false, "invalid bridge message: no kind"},
        {"no handler", log_call, false, false, "no command handler is registered"},
        // The handler dropped the reply it was given unanswered.
        {"handler threw", log_call, true, true, "command ended without an answer"},
    };
    for (const auto& message : rejected) {
        Delivery delivery;
        delivery.handler = message.handler;
        delivery.handler_throws = message.handler_throws;
        delivery.post(own_page, message.text);
        EXPECT_TRUE(delivery.calls.empty()) << message.name;
        EXPECT_TRUE(delivery.sizes.empty()) << message.name;
        ASSERT_TRUE(delivery.answer.has_value()) << message.name;
        EXPECT_FALSE(delivery.answer->ok) << message.name;
        EXPECT_EQ(delivery.answer->error, message.error) << message.name;
    }
}

// The tracking window may load its own placeholder from the app's origin only as its first page.
TEST(WindowNavigation, AWindowWithoutTheBridgeLoadsTheAppsPageOnlyAsItsFirstPage)
{
    // The page given here matters: the tracker may load trace.html from the app's origin, but not
    // index.html, even as its first page.
    WindowState tracker(nullptr, config("TRACER_WINDOW", "trace.html", false));
    EXPECT_TRUE(tracker.allows_navigation("app://localhost/trace.html"));
    EXPECT_FALSE(tracker.allows_navigation("app://localhost/index.html"));
    EXPECT_TRUE(tracker.allows_navigation("https://127.0.0.1:9/track"));
    (void)tracker.loads.next();
    // The address allowed above is refused once loads.next() has been called, while the outside
    // address stays allowed.
    EXPECT_FALSE(tracker.allows_navigation("app://localhost/trace.html"));
    EXPECT_TRUE(tracker.allows_navigation("https://127.0.0.1:9/track"));

    WindowState main(nullptr, config("main", "index.html", true));
    // A window with the bridge is held to the app's origin, the reverse of the tracker, which may
    // go to outside pages.
    EXPECT_FALSE(main.allows_navigation("https://127.0.0.1:9/"));
    EXPECT_TRUE(main.receives_events("app://localhost/index.html"));
    EXPECT_FALSE(main.receives_events("https://127.0.0.1:9/"));
    // Being on the app's page is not enough to receive events; the window must have the bridge as
    // well.
    EXPECT_FALSE(tracker.receives_events("app://localhost/trace.html"));
}

// Visibility is a plain flag, so a test can have a window on screen without a display.
struct FakeWindow : WindowState {
    FakeWindow(std::string label, bool shown)
        : WindowState(nullptr, config(std::move(label), "index.html", false)), shown(shown)
    {
    }
    [[nodiscard]] bool visible() const { return shown; }
    bool shown;
};

struct FakeBackend : shell::BackendBase<FakeWindow> {
    using BackendBase::BackendBase;
};

// With no window left on screen the user could not end the installer any more.
TEST(BackendBase, ClosingTheLastWindowOnScreenEndsTheProcessOnlyWhenTheUserClosedIt)
{
    // Only the first row ends the process. In the second the tracking window is still on screen,
    // and in the third the close did not come from the user.
    const struct {
        const char* name;
        bool by_user;
        bool other_shown;
        bool ends;
    } cases[] = {
        {"user closed the last one on screen", true, false, true},
        {"user closed one, another is on screen", true, true, false},
        {"the installer closed it", false, false, false},
    };
    for (const auto& test : cases) {
        FakeBackend backend(nullptr, "id", {});
        backend.windows.push_back(std::make_unique<FakeWindow>("main", true));
        backend.windows.push_back(std::make_unique<FakeWindow>("TRACER_WINDOW", test.other_shown));
        FakeWindow* main = backend.find("main");
        ASSERT_NE(main, nullptr);
        // Has to be set before the window is taken, as ends_process later judges the closed window
        // by who closed it.
        main->closing_by_user = test.by_user;
        // The result must stay in scope: the window has left the backend's list but is still
        // passed to ends_process below.
        const auto closed = backend.take(main);
        ASSERT_NE(closed, nullptr) << test.name;
        EXPECT_FALSE(backend.has_window_impl("main")) << test.name;
        // The pointer serves only as a key here. A second take finds no entry and gives null, so a
        // repeated close is harmless to the list.
        EXPECT_EQ(backend.take(main), nullptr) << "taken twice: " << test.name;
        // Asked after the removal, so that only the remaining windows count. The main window was
        // created as shown and would otherwise still look like one on screen.
        EXPECT_EQ(backend.ends_process(*closed), test.ends) << test.name;
    }
}

} // namespace
