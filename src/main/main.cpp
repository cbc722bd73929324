// The installer's process entry: sets up the log from the arguments, then runs the shell.
#include <cstdio>
#include <string>
#include <vector>

#include "main/log_setup.hpp"
#include "support/log.hpp"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    if (auto log = installer::setup_logging(arguments); !log) {
        std::fprintf(stderr, "error while running application: %s\n", log.error().message().c_str());
        return 1;
    }
    support::log::get(installer::target::shell)->info("installer started");
    return 0;
}
