// GLib's, GTK's and WebKit's own messages in this process go to the installer's log at their level,
// so "--debug" governs them like the installer's lines and a bug report carries them. Any thread;
// routing is set once per process and cannot fail.
#pragma once

namespace shell::gtk {

void route_glib_log();

} // namespace shell::gtk
