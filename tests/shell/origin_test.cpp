#include <gtest/gtest.h>

#include <string>

#include "shell/origin.hpp"

TEST(AppOrigin, OnlyAddressesOfTheAppsOwnOriginCount)
{
    EXPECT_EQ(shell::app_url("index.html"), "app://localhost/index.html");
    EXPECT_EQ(shell::app_url("/trace.html"), "app://localhost/trace.html");
    struct Case {
        const char* url;
        bool app;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/", true},
        {"app://localhost", false},
        {"app://localhost.example.com/index.html", false},
        {"app://localhost:8080/index.html", false},
        {"app://evil/index.html", false},
        {"https://localhost/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::is_app_url(c.url), c.app) << c.url;
    }
}

TEST(AppOrigin, TheBridgeAnswersOnlyTheMainFrameOfABridgeWindowOnTheAppsPage)
{
    struct Case {
        shell::Sender sender;
        bool answered;
    };
    const Case cases[] = {
        {{true, true, "app://localhost", "app://localhost/index.html"}, true},
        {{true, false, "app://localhost", "app://localhost/index.html"}, false}, // a same-origin frame
        {{true, false, "null", "app://localhost/index.html"}, false},            // a sandboxed frame
        {{true, true, "null", "app://localhost/index.html"}, false},             // a sandboxed page
        {{true, true, "http://127.0.0.1:8080", "app://localhost/index.html"}, false},
        {{true, true, "app://localhost", "http://127.0.0.1:8080/track"}, false},
        {{true, true, "app://localhost:1", "app://localhost/index.html"}, false},
        {{false, true, "app://localhost", "app://localhost/trace.html"}, false}, // the tracking window
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::may_use_bridge(c.sender), c.answered)
            << c.sender.bridge_window << " " << c.sender.main_frame << " " << c.sender.origin << " " << c.sender.page;
    }
}

TEST(AppOrigin, BridgeWindowsStayOnTheAppAndOtherWindowsNeverGetThere)
{
    const std::string own = "app://localhost/trace.html";
    struct Case {
        shell::Navigation navigation;
        bool allowed;
    };
    const Case cases[] = {
        {{true, "app://localhost/index.html", ""}, true},
        {{true, "app://localhost/frame.html", ""}, true},
        {{true, "http://127.0.0.1:8080/escape", ""}, false},
        {{true, "about:blank", ""}, false},
        {{true, "data:text/html,<p>hi</p>", ""}, false},
        // The tracking window: its own page while that first loads, then any page but the app's.
        {{false, own, own}, true},
        {{false, "http://127.0.0.1:8080/track?state=Parsing", ""}, true},
        {{false, "app://localhost/index.html", own}, false},
        {{false, own, ""}, false},
        {{false, "app://localhost/index.html", ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::may_navigate(c.navigation), c.allowed)
            << c.navigation.bridge_window << " " << c.navigation.url << " first page " << c.navigation.first_page;
    }
}
