// The installer's process entry: the real page and the real install command.
#include <span>
#include <string>
#include <vector>

#include "main/application.hpp"
#include "main/install_command.hpp"

namespace shell::embedded {
std::span<const Asset> installer_page();
}

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    installer::run_application(arguments, shell::embedded::installer_page(), installer::install);
}
