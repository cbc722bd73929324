#include "util/pac_script.hpp"

namespace util {

// The system evaluates a Mac's own proxy settings; a script named by policy is not run here yet.
support::Result<std::string> run_pac_script(const std::string&, const std::string&, const std::string&,
                                            std::chrono::milliseconds)
{
    return support::fail("proxy auto-configuration scripts are not run by this build for macOS");
}

} // namespace util
