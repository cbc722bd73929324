// The installer's process entry: the real page and the real install command, or the silent run.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "install/policy.hpp"
#include "main/application.hpp"
#include "main/command_line.hpp"
#include "main/identity.hpp"
#include "main/install_command.hpp"
#include "main/run_setup.hpp"
#include "main/silent.hpp"

namespace shell::embedded {
std::span<const Asset> installer_page();
}

namespace {

// The web view's own requests (the tracking pages) follow the environment: an administrator's
// proxy is put there before any thread or child can read it.
void apply_policy_proxy(const installer::Policy& policy)
{
    if (const auto& proxy = policy.proxy_url) {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
            setenv(name, proxy->c_str(), 1);
        }
    }
}

// libproxy starts the programs that its PX_* variables name; for root they are anybody's choice,
// so they go before any library can read them.
void forget_proxy_helpers_as_root()
{
    if (::geteuid() != 0) {
        return;
    }
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        if (variable.starts_with("PX_")) {
            names.emplace_back(variable.substr(0, variable.find('=')));
        }
    }
    for (const auto& name : names) {
        ::unsetenv(name.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    forget_proxy_helpers_as_root();
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto line = installer::parse_command_line(arguments);
    if (!line) {
        std::fprintf(stderr, "%s\nSee %s --help.\n", line.error().message().c_str(), argv[0]);
        return static_cast<int>(installer::ExitStatus::bad_command_line);
    }
    if (line->help) {
        std::fputs(installer::help_text(argv[0]).c_str(), stdout);
        return 0;
    }
    if (line->silent) {
        installer::run_silent(*line, arguments);
    }
    auto policy = installer::read_policy(installer::identity::app_id);
    // A person who double-clicked never sees standard error: the page says what is wrong instead.
    auto setup = installer::RunSetup::for_window(*line, policy.value_or(installer::Policy{}));
    if (policy) {
        apply_policy_proxy(*policy);
    } else {
        std::fprintf(stderr, "%s\n", policy.error().message().c_str());
        setup.policy_error = policy.error();
    }
    installer::run_application(arguments, shell::embedded::installer_page(), std::move(setup), installer::install);
}
