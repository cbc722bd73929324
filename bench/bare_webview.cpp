// The start-up peer of the installer: one GTK window with a web view showing one static page, and
// nothing else. Prints "loaded" when the page has finished loading, then runs until it is ended,
// as the installer does, so that both are timed from exec to their first sign of a shown page.
// With --quit-after, it ends by itself that many milliseconds after the load, for a measured run.
// usage: bench_bare_webview [--quit-after MILLISECONDS]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>peer</title></head>
<body><h1>Installing</h1><p>A static page, no script.</p></body></html>)";

unsigned quit_after_ms = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        std::printf("loaded\n");
        std::fflush(stdout);
        if (quit_after_ms > 0) {
            g_timeout_add(
                quit_after_ms,
                [](gpointer) -> gboolean {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc == 3 && std::strcmp(argv[1], "--quit-after") == 0) {
        quit_after_ms = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
