// Keeps GL drivers out of the window's process; see gl_driver.cpp. Main thread only.
#pragma once

namespace shell::gtk {

// After the toolkit has started: the environment the children inherit is the user's again.
void restore_environment();

} // namespace shell::gtk
