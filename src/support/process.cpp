#include "support/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#include "support/file_descriptor.hpp"

extern char** environ;

namespace support {
namespace {

std::string os_text(int error)
{
    return std::system_category().message(error);
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Result<Pipe> make_pipe()
{
    int ends[2];
#ifdef __APPLE__
    // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT keeps these ends out of other children instead.
    if (::pipe(ends) != 0) {
        return fail(os_text(errno));
    }
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#else
    // Close-on-exec from the start, so a child started by another thread never inherits them.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return fail(os_text(errno));
    }
#endif
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// What the child is started with, all of it prepared before: between fork and exec the Linux child
// may only make async-signal-safe calls.
struct ChildStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    int standard_output;
    int standard_error;
    const char* working_directory; // null: the caller's
};

#ifdef __APPLE__
class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The child starts with no blocked signals and a default SIGPIPE, whatever this process set up
// for itself, so that tools behave as they do from a terminal.
Result<pid_t> start_child(const ChildStart& start)
{
    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), start.standard_output, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), start.standard_error, STDERR_FILENO);
    // A child started elsewhere than asked would write where nobody meant it to.
    if (start.working_directory != nullptr) {
        const int added = ::posix_spawn_file_actions_addchdir_np(actions.get(), start.working_directory);
        if (added != 0) {
            return fail(os_text(added));
        }
    }

    SpawnAttributes attributes;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
    // GTK, WebKit and curl open descriptors without close-on-exec; none of them is the child's business.
    ::posix_spawnattr_setflags(attributes.get(),
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, start.program, actions.get(), attributes.get(), start.argv, start.envp);
    if (spawned != 0) {
        return fail(os_text(spawned));
    }
    return pid;
}
#else
// The child tells the parent why it could not become the program, and ends.
[[noreturn]] void give_up(int report, int error)
{
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side of start_child: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildStart& start, pid_t parent, int report, rlim_t descriptor_limit)
{
    // A 7z whose installer was killed would go on writing into a folder nobody will use; the next
    // run mends what it left. Linux ties the signal to this thread, which waits until the child ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        give_up(report, errno);
    }
    // The parent may have died before the signal was asked for; then it never comes.
    if (::getppid() != parent) {
        ::_exit(127);
    }

    // Handlers of this process mean nothing in the child; what it ignores stays ignored, as exec keeps it.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action{};
        if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &action) != 0) {
            continue;
        }
        if (signal == SIGPIPE || (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL)) {
            action = {};
            action.sa_handler = SIG_DFL;
            ::sigaction(signal, &action, nullptr);
        }
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);

    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) {
        give_up(report, errno);
    }
    if (::dup2(null, STDIN_FILENO) < 0) {
        give_up(report, errno);
    }
    for (const auto& [from, to] :
         {std::pair{start.standard_output, STDOUT_FILENO}, std::pair{start.standard_error, STDERR_FILENO}}) {
        // dup2 onto itself would keep close-on-exec, and the stream would be gone at exec.
        if ((from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to)) < 0) {
            give_up(report, errno);
        }
    }
    // GTK, WebKit and curl open descriptors without close-on-exec; none of them is the child's
    // business. The report pipe closes itself on exec.
    const auto first = static_cast<unsigned>(STDERR_FILENO + 1);
    const auto kept = static_cast<unsigned>(report);
    if ((kept > first && ::close_range(first, kept - 1, 0) != 0) ||
        ::close_range(std::max(first, kept + 1), ~0U, 0) != 0) {
        if (errno != ENOSYS) {
            give_up(report, errno);
        }
        for (rlim_t descriptor = first; descriptor < descriptor_limit; ++descriptor) {
            if (descriptor != kept) {
                ::close(static_cast<int>(descriptor));
            }
        }
    }
    // A child started elsewhere than asked would write where nobody meant it to.
    if (start.working_directory != nullptr && ::chdir(start.working_directory) != 0) {
        give_up(report, errno);
    }
    ::execvpe(start.program, start.argv, start.envp);
    give_up(report, errno);
}

// Started by hand rather than with posix_spawn, which cannot ask for a signal on the parent's death.
// Signals stay blocked from fork until the child has reset its handlers, so none of ours runs there.
Result<pid_t> start_child(const ChildStart& start)
{
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    rlimit limit{};
    const rlim_t descriptor_limit =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    const pid_t parent = ::getpid();

    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        run_child(start, parent, report->write.get(), descriptor_limit);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return fail(os_text(fork_error));
    }

    // The write end closes on exec, so end of file means the program runs; an errno means it never did.
    report->write.reset();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == 0) {
        return pid;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_text(got == sizeof error ? error : EIO));
}
#endif

std::vector<std::string> child_environment(const ProcessOptions& options)
{
    std::vector<std::string> entries;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : options.environment) {
            replaced = replaced || change.first == name;
        }
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : options.environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Reads both streams as they come: a child that fills one pipe while we wait on the other would
// otherwise never end.
Result<void> collect_output(FileDescriptor& out, FileDescriptor& err, ProcessOutput& result)
{
    std::array<pollfd, 2> streams{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
    std::array<char, 65536> buffer;
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(streams.data(), streams.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_text(errno));
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(streams[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    return {};
}

} // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                  const ProcessOptions& options)
{
    auto out = make_pipe();
    if (!out) {
        return std::unexpected(out.error());
    }
    auto err = make_pipe();
    if (!err) {
        return std::unexpected(err.error());
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment_entries;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!options.environment.empty()) {
        environment_entries = child_environment(options);
        for (auto& entry : environment_entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        child_env = envp.data();
    }

    const ChildStart start{program.c_str(),  argv.data(),
                           child_env,        out->write.get(),
                           err->write.get(), options.working_directory ? options.working_directory->c_str() : nullptr};
    const auto started = start_child(start);
    if (!started) {
        return std::unexpected(started.error());
    }
    const pid_t pid = *started;
    // Only the child may hold the write ends, or the reads below would never see end of file.
    out->write.reset();
    err->write.reset();

    ProcessOutput result;
    auto collected = collect_output(out->read, err->read, result);
    out->read.reset();
    err->read.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(os_text(errno));
        }
    }
    if (!collected) {
        return std::unexpected(collected.error());
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

Result<std::filesystem::path> executable_dir()
{
    std::error_code error;
#ifdef __APPLE__
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return fail("cannot find the running executable");
    }
    const auto executable = std::filesystem::canonical(buffer.c_str(), error);
#else
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    if (error) {
        return fail("cannot find the running executable: {}", error.message());
    }
    return executable.parent_path();
}

} // namespace support
