#include <gtest/gtest.h>

#include <glib.h>

#include "common/log_capture.hpp"
#include "shell/gtk/glib_log.hpp"

TEST(GlibLog, ToolkitMessagesReachTheLogAtTheirLevel)
{
    test_log::LogCapture capture;
    shell::gtk::route_glib_log();
    shell::gtk::route_glib_log(); // a second call changes nothing
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a %s warning", "toolkit");
    g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "assertion failed");
    g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("WebKit", G_LOG_LEVEL_INFO, "some information");
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "a detail");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[shell][WARN] Gtk: a toolkit warning",
                                   "[shell][ERROR] GLib-GIO: assertion failed",
                                   "[shell][INFO] WebKit: a message",
                                   "[shell][INFO] WebKit: some information",
                                   "[shell][DEBUG] Gtk: a detail",
                                   "[shell][WARN] GLib: no domain",
                               }));
}
