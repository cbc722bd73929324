#include "main/install_command.hpp"

namespace installer {

// Stands in until the install pipeline lands: the page learns the run cannot happen.
void install(EventSink& app, AppInfo)
{
    send_install_finished(app, InstallResult{true, "installation is not available in this build"});
}

} // namespace installer
