/*
 * Finds the calling user's processes that run from inside a bundle folder by walking /proc, and
 * sends signals to a list of pids. The functions keep no state between them: the list that the
 * search returns is what the two quitting functions take. The search reports trouble with the
 * bundle path as an empty list, while the polite request returns an error.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "util/running_app.hpp"

namespace util {
namespace fs = std::filesystem;

std::vector<pid_t> running_processes(const fs::path& bundle)
{
    std::error_code error;
    // The exe links hold resolved paths, so the bundle path must have its own symbolic links
    // resolved before the two can be compared.
    const fs::path inside = fs::canonical(bundle, error);
    std::vector<pid_t> found;
    if (error) {
        return found;
    }
    // The closing slash keeps neighbours apart: "/opt/app/" does not match "/opt/app2/run".
    const std::string prefix = inside.string() + "/";
    const uid_t user = ::getuid();
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        // Only a name that is a number to its last character is a process: "self" does not parse,
        // and "12x" stops early. The caller's own pid is passed over.
        if (const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
            parsed != std::errc() || end != name.data() + name.size() || pid == ::getpid()) {
            continue;
        }
        struct stat owner{};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != user) {
            continue;
        }
        std::error_code unreadable;
        const fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && executable.string().starts_with(prefix)) {
            found.push_back(pid);
        }
    }
    return found;
}

support::Result<void> ask_to_quit(const fs::path& /*bundle*/, const std::vector<pid_t>& processes)
{
    for (const pid_t pid : processes) {
        // One that has ended since it was found is what was asked for.
        if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
            return support::fail("cannot ask process {} to quit: {}", pid, std::generic_category().message(errno));
        }
    }
    return {};
}

void force_quit(const std::vector<pid_t>& processes)
{
    for (const pid_t pid : processes) {
        (void)::kill(pid, SIGKILL);
    }
}

} // namespace util
