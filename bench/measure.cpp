// Runs one command and appends one line to a file:
//   "wall_s user_s sys_s peak_kib tree_kib exit_code pss_kib tree_pss_kib"
// and one line per process it ran to RESULT_FILE.procs: "wall_s pid name peak_pss_kib cpu_s".
// This wrapper is the subreaper of the command's tree, so processes whose parent ended come back to
// it and are reaped here: user_s and sys_s are the CPU of every process of the tree. peak_kib is the
// command's own resident high-water mark and tree_kib the largest sum of the tree's marks, which
// counts shared pages once per process; the proportional set sizes (PSS, shared pages split
// between their users) are sampled every 100 ms, the largest value per process and of the sum: reading
// them costs the kernel a walk of each process's memory, which at 20 ms took as much CPU as the
// installer itself. A process's own CPU time (user + system, all its threads) is read from its stat
// every 10 ms, which is cheap: what a process spends in its last 10 ms before it ends is missed, so
// the per-process times add up to a little less than the tree's, which is exact. The command's end
// is seen at once, so the wall time is exact.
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The number after `key` in a "Key:   123 kB" file, 0 when the process is gone.
long field_kib(const std::string& file, std::string_view key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return 0;
}

std::string proc(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string name_of(pid_t pid)
{
    std::ifstream in(proc(pid, "comm"));
    std::string name;
    std::getline(in, name);
    std::ranges::replace(name, ' ', '_'); // one word in the .procs file
    return name.empty() ? "?" : name;
}

// Every live process below pid, in no particular order.
void descendants(pid_t pid, std::vector<pid_t>& out)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc(pid, "task"), error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            out.push_back(child);
            descendants(child, out);
        }
    }
}

// The process's own user + system time in clock ticks, all threads; -1 when it is gone.
long cpu_ticks(pid_t pid)
{
    std::ifstream in(proc(pid, "stat"));
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may hold spaces; the fields after it are plain numbers.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long utime = 0, stime = 0;
    // state is field 3 of stat; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::strtol(field.c_str(), nullptr, 10);
        } else if (number == 15) {
            stime = std::strtol(field.c_str(), nullptr, 10);
        }
    }
    return utime + stime;
}

struct Process {
    std::string name;
    long pss_kib = 0;
    long cpu_ticks = 0;
    bool live = true;
};

constexpr int sample_every_ms = 100;
constexpr int cpu_every_ms = 10;

// A descriptor that readies when the process ends (-1 where the system has none).
class ProcessEnd {
public:
    explicit ProcessEnd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessEnd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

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
    const std::string result_file = argv[first];
    char** command = argv + first + 1;

    // Orphans of the command (a web process whose parent ended first) are reparented here, so
    // their CPU time reaches this process's children's usage instead of being lost with init.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("prctl");
        return 2;
    }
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
    const ProcessEnd command_ended(child);
    int status = 0;
    bool done = false, killed = false;
    long peak = 0, tree = 0, pss = 0, tree_pss = 0;
    std::map<pid_t, Process> processes;
    std::chrono::duration<double> wall{};
    // Reaps whatever ended; true once the command itself has.
    const auto reap = [&]() {
        for (;;) {
            int code = 0;
            const pid_t ended = waitpid(-1, &code, WNOHANG);
            if (ended <= 0) {
                return;
            }
            if (ended == child) {
                status = code;
                done = true;
                wall = std::chrono::steady_clock::now() - started;
            }
        }
    };
    // Each process's CPU time is read every 10 ms; the tree is walked, and memory read, every 100 ms.
    const auto read_cpu = [&]() {
        for (auto& [pid, process] : processes) {
            if (!process.live) {
                continue;
            }
            const long ticks = cpu_ticks(pid);
            if (ticks < 0) {
                process.live = false;
            } else {
                process.cpu_ticks = std::max(process.cpu_ticks, ticks);
            }
        }
    };
    for (int tick = 0; !done; ++tick) {
        if (tick % (sample_every_ms / cpu_every_ms) == 0) {
            std::vector<pid_t> tree_pids;
            descendants(getpid(), tree_pids);
            long hwm_sum = 0, pss_sum = 0;
            for (const pid_t pid : tree_pids) {
                const long hwm = field_kib(proc(pid, "status"), "VmHWM:");
                const long own = field_kib(proc(pid, "smaps_rollup"), "Pss:");
                hwm_sum += hwm;
                pss_sum += own;
                auto& process = processes[pid];
                process.live = true;
                // Read every time: the command's first samples still carry this wrapper's name.
                if (const auto name = name_of(pid); name != "?") {
                    process.name = name;
                }
                process.pss_kib = std::max(process.pss_kib, own);
                if (pid == child) {
                    peak = std::max(peak, hwm);
                    pss = std::max(pss, own);
                }
            }
            tree = std::max(tree, hwm_sum);
            tree_pss = std::max(tree_pss, pss_sum);
        }
        read_cpu();
        const std::chrono::duration<double> so_far = std::chrono::steady_clock::now() - started;
        if (limit > 0 && so_far.count() > limit && !killed) {
            std::fprintf(stderr, "still running after %g s: %s\n", limit, command[0]);
            kill(child, SIGTERM);
            killed = true;
        }
        // Wakes as soon as the command ends; a process that is already gone cannot be waited for.
        pollfd ended{.fd = command_ended.get(), .events = POLLIN, .revents = 0};
        if (command_ended.get() < 0 || poll(&ended, 1, cpu_every_ms) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(cpu_every_ms));
        }
        if (ended.revents != 0) {
            // Its last CPU time, while it is still a zombie that has not been reaped.
            read_cpu();
        }
        reap();
    }
    // What the command left running still counts once it ends; give it a moment, then leave it.
    for (int i = 0; i < 150; ++i) {
        std::vector<pid_t> left;
        descendants(getpid(), left);
        if (left.empty()) {
            break;
        }
        read_cpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reap();
    }
    {
        std::vector<pid_t> left;
        descendants(getpid(), left);
        for (const pid_t pid : left) {
            std::fprintf(stderr, "%s (%d) still runs after the command ended; its CPU time is not counted\n",
                         name_of(pid).c_str(), pid);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // A command without children: ru_maxrss is its exact mark, including what grew after the last
    // sample; with children it is the largest of them, so the samples stand.
    if (processes.size() <= 1) {
        peak = std::max(peak, usage.ru_maxrss);
        tree = std::max(tree, peak);
    }
    const auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(result_file.c_str(), "a");
    std::FILE* procs = std::fopen((result_file + ".procs").c_str(), "a");
    if (out == nullptr || procs == nullptr) {
        std::perror(result_file.c_str());
        return 2;
    }
    std::fprintf(out, "%.3f %.3f %.3f %ld %ld %d %ld %ld\n", wall.count(), seconds(usage.ru_utime),
                 seconds(usage.ru_stime), peak, tree, code, pss, tree_pss);
    const double tick_seconds = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& [pid, process] : processes) {
        if (process.pss_kib > 0 || process.cpu_ticks > 0) {
            std::fprintf(procs, "%.3f %d %s %ld %.2f\n", wall.count(), pid, process.name.c_str(), process.pss_kib,
                         static_cast<double>(process.cpu_ticks) * tick_seconds);
        }
    }
    std::fclose(out);
    std::fclose(procs);
    return 0;
}
