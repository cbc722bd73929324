// The installer with the shell test page and a scripted install that sends one event of each
// shape, for the end-to-end tests of the shell; with SHELL_TEST_INSTALL=real, the real install.
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/events.hpp"
#include "main/application.hpp"
#include "main/feed_url.hpp"
#include "main/install_command.hpp"

namespace shell::embedded {
std::span<const Asset> shell_test_page();
}

namespace {

void scripted_install(installer::EventSink& app, installer::AppInfo)
{
    using installer::InstallState;
    installer::update_install_state(app, InstallState::Parsing);
    installer::update_install_state(app, InstallState::Downloading, std::nullopt,
                                    std::numeric_limits<double>::quiet_NaN(), 1000);
    installer::update_install_state(app, InstallState::Installing, "installer", 100.0);
    installer::send_install_finished(app, installer::InstallResult{false, std::nullopt});
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const char* kind = std::getenv("SHELL_TEST_INSTALL");
    if (kind != nullptr && std::string_view(kind) == "real") {
        installer::set_program_arguments(arguments);
        installer::run_application(arguments, shell::embedded::shell_test_page(), installer::install);
    }
    installer::run_application(arguments, shell::embedded::shell_test_page(), scripted_install);
}
