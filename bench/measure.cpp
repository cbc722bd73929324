// Runs one command and appends one line to a file:
//   "wall_s user_s sys_s peak_kib tree_kib exit_code"
// CPU times come from wait4(), so they cover the command and the children it waited for, not this
// wrapper. peak_kib is the command's own resident high-water mark; tree_kib the largest sum of the
// high-water marks of the command and its live descendants, sampled every 20 ms, because the
// installer's web and 7z processes hold memory of their own while it runs.
// usage: bench_measure [--limit SECONDS] RESULT_FILE COMMAND [ARGUMENT...]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long high_water_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;  // gone, or a zombie whose memory is already released
}

// The high-water marks of pid and everything below it; sets has_children when there is anything.
long tree_kib(pid_t pid, bool& has_children)
{
    long sum = high_water_kib(pid);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            has_children = true;
            sum += tree_kib(child, has_children);
        }
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    int first = 1;
    double limit = 0;
    if (argc > 2 && std::strcmp(argv[1], "--limit") == 0) {
        limit = std::atof(argv[2]);
        first = 3;
    }
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: bench_measure [--limit SECONDS] RESULT_FILE COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const char* result_file = argv[first];
    char** command = argv + first + 1;

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(command[0], command);
        std::fprintf(stderr, "cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    long peak = 0, tree = 0;
    bool has_children = false, killed = false;
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
        peak = std::max(peak, high_water_kib(child));
        tree = std::max(tree, tree_kib(child, has_children));
        const std::chrono::duration<double> so_far = std::chrono::steady_clock::now() - started;
        if (limit > 0 && so_far.count() > limit && !killed) {
            std::fprintf(stderr, "still running after %g s: %s\n", limit, command[0]);
            kill(child, SIGTERM);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    // Without children ru_maxrss is exactly the command's own mark, including what grew after the
    // last sample; with children it would be the largest of them, so the samples stand.
    if (!has_children) {
        peak = std::max(peak, usage.ru_maxrss);
        tree = std::max(tree, peak);
    }
    const auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(result_file, "a");
    if (out == nullptr) {
        std::perror(result_file);
        return 2;
    }
    std::fprintf(out, "%.3f %.3f %.3f %ld %ld %d\n", wall.count(), seconds(usage.ru_utime), seconds(usage.ru_stime),
                 peak, tree, code);
    std::fclose(out);
    return 0;
}
