// Runs one command and appends its wall time, CPU time and peak resident memory to a file, as one
// line "wall_s user_s sys_s peak_kib exit_code". The figures come from wait4(), so they cover the
// child alone, not this wrapper.
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_measure RESULT_FILE COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 2;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    const auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(argv[1], "a");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(out, "%.3f %.3f %.3f %ld %d\n", wall.count(), seconds(usage.ru_utime), seconds(usage.ru_stime),
                 usage.ru_maxrss, code);
    std::fclose(out);
    return 0;
}
