// The installer's process entry: the real page and the real install command.
#include <span>
#include <string>
#include <vector>

#include "main/application.hpp"
#include "main/feed_url.hpp"
#include "main/install_command.hpp"

namespace shell::embedded {
std::span<const Asset> installer_page();
}

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    // The feed URL override reads "--feed-url" from these later, on an install task.
    installer::set_program_arguments(arguments);
    installer::run_application(arguments, shell::embedded::installer_page(), installer::install);
}
