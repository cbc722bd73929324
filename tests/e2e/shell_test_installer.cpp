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
#include "main/command_line.hpp"
#include "main/install_command.hpp"

namespace shell::embedded {
std::span<const Asset> shell_test_page();
}

namespace {

void scripted_install(installer::EventSink& app, const installer::RunSetup&, installer::AppInfo)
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
    const auto setup = installer::RunSetup::for_window(
        installer::parse_command_line(arguments).value_or(installer::CommandLine{}), {});
    if (kind != nullptr && std::string_view(kind) == "real") {
        installer::run_application(arguments, shell::embedded::shell_test_page(), setup, installer::install);
    }
    installer::run_application(arguments, shell::embedded::shell_test_page(), setup, scripted_install);
}
