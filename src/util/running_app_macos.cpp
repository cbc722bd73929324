/*
 * Finds the calling user's processes inside a bundle through libproc, asks the app to quit through
 * osascript, or kills given pids. The polite request addresses the app by its bundle path and
 * ignores the pid list, while the forced one needs the pids that the search returned.
 */
#include <libproc.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"
#include "util/running_app.hpp"

namespace util {
namespace fs = std::filesystem;

std::vector<pid_t> running_processes(const fs::path& bundle)
{
    std::error_code error;
    const fs::path inside = fs::canonical(bundle, error);
    std::vector<pid_t> found;
    if (error) {
        return found;
    }
    const std::string prefix = inside.string() + "/";
    // Without a buffer the call only reports how many bytes the pid list needs; the second call
    // fills it.
    const int bytes = ::proc_listpids(PROC_UID_ONLY, ::getuid(), nullptr, 0);
    if (bytes <= 0) {
        return found;
    }
    // Sixteen spare entries leave room for processes started between the two calls: 400 bytes of
    // four-byte pids give 100 + 16 = 116 entries.
    std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
    const int filled =
        ::proc_listpids(PROC_UID_ONLY, ::getuid(), pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    // Cuts the list to what was really written; a failed second call leaves it empty.
    pids.resize(filled > 0 ? static_cast<std::size_t>(filled) / sizeof(pid_t) : 0);
    char path[PROC_PIDPATHINFO_MAXSIZE];
    for (const pid_t pid : pids) {
        // Zero entries, the caller itself and processes whose path cannot be read are passed over.
        if (pid <= 0 || pid == ::getpid() || ::proc_pidpath(pid, path, sizeof path) <= 0) {
            continue;
        }
        if (std::string(path).starts_with(prefix)) {
            found.push_back(pid);
        }
    }
    return found;
}

support::Result<void> ask_to_quit(const fs::path& bundle, const std::vector<pid_t>& /*processes*/)
{
    // The path travels as an argument, never inside the script's text.
    auto ran = support::run_process(
        "/usr/bin/osascript",
        {"-e", "on run argv", "-e", "tell application (item 1 of argv) to quit", "-e", "end run", bundle.string()});
    if (!ran) {
        return std::unexpected(ran.error());
    }
    // osascript can start and still fail, for example when the app declines, so the exit code is
    // checked apart from the launch.
    if (ran->exit_code != 0) {
        return support::fail("the app did not take the request to quit: {}", ran->standard_error);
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
