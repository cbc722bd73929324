#include "support/process.hpp"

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

    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
#ifndef __APPLE__
    // GTK, WebKit and curl open descriptors without close-on-exec; none of them is the child's
    // business (macOS gets the same from POSIX_SPAWN_CLOEXEC_DEFAULT below).
    if (const int added = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); added != 0) {
        return fail(os_text(added));
    }
#endif
    // A child started elsewhere than asked would write where nobody meant it to.
    if (options.working_directory) {
        const int added = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());
        if (added != 0) {
            return fail(os_text(added));
        }
    }

    // The child starts with no blocked signals and a default SIGPIPE, whatever this process set up
    // for itself, so that tools behave as they do from a terminal.
    SpawnAttributes attributes;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    ::posix_spawnattr_setflags(attributes.get(), flags);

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

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), child_env);
    if (spawned != 0) {
        return fail(os_text(spawned));
    }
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
