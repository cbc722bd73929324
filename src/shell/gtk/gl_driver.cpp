// Keeping GL drivers out of the window's process. This process never draws with GL: hardware
// acceleration is off, and the web process hands over its frames as shared memory when this
// process has no EGL display. Left alone, WebKit opens one here and GTK probes GLX on a display
// that has not cached its GL visuals yet, and either loads the system's GL driver (the software
// one alone maps a whole compiler, over 20 MiB).
#include "shell/gtk/gl_driver.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <EGL/egl.h>

#include "shell/app.hpp"
#include "support/env.hpp"

namespace shell {

// Seen with WebKitGTK 2.50.6 and GTK 3.24.38 (Debian 12). Can go once WebKit leaves the UI
// process's EGL display alone when acceleration is off, and GTK stops probing GL at start-up;
// bench/ then shows the same peak memory without it.
namespace gl_driver_workaround {
namespace {

constexpr const char* egl_vendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* gdk_gl = "GDK_GL";
bool gdk_gl_set = false;

} // namespace

void keep_gl_out()
{
    // The EGL dispatch library reads its vendor list once, at the first call: an empty list then
    // stays this process's, and the variable is back as it was before any child can see it.
    const std::optional<std::string> vendors = support::env::raw(egl_vendors);
    setenv(egl_vendors, "/dev/null", 1);
    eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (vendors) {
        setenv(egl_vendors, vendors->c_str(), 1);
    } else {
        unsetenv(egl_vendors);
    }
    // GTK reads this when it starts; a user's own choice stands.
    if (!support::env::raw(gdk_gl)) {
        setenv(gdk_gl, "disable", 1);
        gdk_gl_set = true;
    }
}

void restore_environment()
{
    // Threads may run by now: removing a variable moves entries but frees nothing that another
    // thread could be reading, where adding one could.
    if (gdk_gl_set) {
        unsetenv(gdk_gl);
        gdk_gl_set = false;
    }
}

} // namespace gl_driver_workaround

void prepare_process()
{
    gl_driver_workaround::keep_gl_out();
}

void gtk::restore_environment()
{
    gl_driver_workaround::restore_environment();
}

} // namespace shell
