/*
 * Keeps one child process per script and talks to it over a socket pair, one JSON value per line.
 * The first question starts the child, waits for its ready line, then sends the script and the
 * question together; later questions send only the url and host. Sending and receiving share one
 * deadline. A reply that carries an answer or an error text leaves the child running for the next
 * question. Any other outcome kills it and stores the reason, which later questions get back
 * without a new start.
 */
#include "util/pac_script.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/file_descriptor.hpp"
#include "support/side_executable.hpp"

extern char** environ;

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

// Starting the helper and its engine is the machine's time, not the script's: a busy machine gets
// this long before the limit of the first question starts to count.
constexpr std::chrono::seconds start_limit{10};

std::string os_text(int error)
{
    return std::system_category().message(error);
}

// Milliseconds left in the form poll takes. A passed deadline gives 0, since poll reads a negative
// timeout as no limit; the cap of 1 << 30 keeps a very distant deadline within int. A remainder
// under one millisecond is cut to 0 and counts as passed.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Waits for `events` on `descriptor` until `deadline`; false when the time ran out.
bool wait_for(int descriptor, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd watched{descriptor, events, 0};
        // The time left is worked out anew on each pass, so signals cannot stretch the wait: with
        // 500 ms to go and an interruption after 200 ms, the next poll gets about 300 ms.
        const int ready = ::poll(&watched, 1, remaining_ms(deadline));
        // Also true on hang-up or a socket error; the send or recv that follows finds out which.
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

} // namespace

// One child process and our end of its socket. `pid` is above 0 only between a successful start()
// and the next stop().
struct PacScript::Helper {
    pid_t pid = 0;
    support::FileDescriptor channel;
    // Bytes read but not yet handed out as a line.
    std::string received;
    // Why the helper is gone; every later question fails with it.
    std::optional<support::Error> stopped;

    ~Helper() { stop(); }

    // Kills the helper, if it still runs, and waits for it; says how it ended.
    std::string stop()
    {
        channel.reset();
        // Needed before kill: a pid of 0 would signal our own process group. It also makes a
        // second stop() harmless, as when the destructor runs after answer() has already stopped
        // the helper.
        if (pid <= 0) {
            return {};
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        // Reaps the child so that no zombie stays. If it had already ended by itself, the status
        // is its own and not that of our SIGKILL: a failed execve shows as "status 127".
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the number may be given to another process, so it must not be signalled
        // again.
        pid = 0;
        return WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                   : fmt::format("status {}", WEXITSTATUS(status));
    }

    support::Result<void> start(const std::filesystem::path& program)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return support::fail("cannot start {}: {}", program.string(), os_text(errno));
        }
        support::FileDescriptor ours(ends[0]);
        // Our copy of the child's end closes when start() returns. Were it kept open, recv would
        // not report end of input after the helper dies.
        support::FileDescriptor theirs(ends[1]);
        // Everything the child needs is made before fork: after it, only async-signal-safe calls.
        const std::string path = program.string();
        std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
        // No proxy, credential or library setting of ours reaches the helper; the time zone does,
        // for timeRange().
        std::string zone;
        std::vector<char*> envp;
        // `zone` lives outside this block because `envp` keeps a pointer to its characters until
        // execve.
        if (const char* value = std::getenv("TZ")) {
            zone = std::string("TZ=") + value;
            envp.push_back(zone.data());
        }
        envp.push_back(nullptr);
        const int socket = theirs.get();

        // With signals blocked across fork, none of our handlers can run in the child before it
        // has reset them.
        sigset_t all_signals;
        sigfillset(&all_signals);
        sigset_t previous;
        ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
        const pid_t child = ::fork();
        if (child == 0) {
            // No parent-death signal: it would follow the thread that started the helper, and the
            // helper serves the whole run. It ends on end of input instead, or at its processor limit.
            for (int signal = 1; signal < NSIG; ++signal) {
                // These two cannot be changed. The others are reset because an ignored signal
                // stays ignored across execve.
                if (signal != SIGKILL && signal != SIGSTOP) {
                    ::signal(signal, SIG_DFL);
                }
            }
            // The blocked mask would also survive execve, so it is emptied, but only after the
            // handlers are gone.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The socket becomes both standard input and output, and error text is dropped.
            // Descriptors made by dup2 do not carry close-on-exec, so these three stay open in the
            // helper.
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(socket, STDIN_FILENO) < 0 || ::dup2(socket, STDOUT_FILENO) < 0 ||
                ::dup2(null, STDERR_FILENO) < 0) {
                ::_exit(127);
            }
            ::close_range(STDERR_FILENO + 1, ~0U, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // Saved at once, before a later call can change errno.
        const int fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (child < 0) {
            return support::fail("cannot start {}: {}", program.string(), os_text(fork_error));
        }
        pid = child;
        channel = std::move(ours);
        return {};
    }

    // Sends all of `text`, or fails: the helper stopped reading or the time ran out.
    bool send_all(std::string_view text, Clock::time_point deadline)
    {
        while (!text.empty()) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
            // the installer. MSG_DONTWAIT makes a full buffer return at once, so that waiting
            // happens in wait_for, under the deadline.
            const ssize_t sent = ::send(channel.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                text.remove_prefix(static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The second test is needed because poll with a timeout of 0 can still report
                // room; without it a slowly reading helper could keep the loop going past the
                // deadline.
                if (!wait_for(channel.get(), POLLOUT, deadline) || remaining_ms(deadline) == 0) {
                    return false;
                }
            } else {
                return false;
            }
        }
        return true;
    }

    // One line from the helper; absent when it ended or the time ran out (`timed_out` says which).
    std::optional<std::string> receive_line(Clock::time_point deadline, bool& timed_out)
    {
        timed_out = false;
        for (;;) {
            // Looks at buffered bytes first, so a complete line already here is returned even
            // after the deadline. What follows the newline stays for the next call: "a\nb" gives
            // "a" and keeps "b".
            if (const auto end = received.find('\n'); end != std::string::npos) {
                std::string line = received.substr(0, end);
                received.erase(0, end + 1);
                return line;
            }
            if (!wait_for(channel.get(), POLLIN, deadline)) {
                timed_out = true;
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t got = ::recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                return std::nullopt;
            }
        }
    }
};

PacScript::PacScript(std::string script) : script_(std::move(script))
{
}

// Defaulted here, where Helper is a complete type, as unique_ptr needs to delete it.
PacScript::~PacScript() = default;

int PacScript::helper_process() const
{
    return helper_ ? helper_->pid : 0;
}

support::Result<std::string> PacScript::answer(const std::string& url, const std::string& host,
                                               std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    if (helper_ && helper_->stopped) {
        return std::unexpected(*helper_->stopped);
    }
    std::string message;
    if (!helper_) {
        helper_ = std::make_unique<Helper>();
        auto program = support::find_side_executable(pac_evaluator_name);
        if (!program) {
            // Stored although no process exists, so a missing helper is not looked for again by
            // this object.
            helper_->stopped = program.error();
            return std::unexpected(program.error());
        }
        if (auto started = helper_->start(*program); !started) {
            helper_->stopped = started.error();
            return std::unexpected(started.error());
        }
        bool late = false;
        const auto ready = helper_->receive_line(Clock::now() + start_limit, late);
        // Anything but a line containing "ready" in quotes counts as a failed start, including end
        // of input from a child that could not run the program.
        if (!ready || ready->find("\"ready\"") == std::string::npos) {
            const std::string ended = helper_->stop();
            helper_->stopped = support::Error(
                late ? fmt::format("{} did not start within {} s", program->string(), start_limit.count())
                     : fmt::format("{} did not start ({})", program->string(), ended));
            return std::unexpected(*helper_->stopped);
        }
        deadline = Clock::now() + limit;
        // dump escapes newlines inside the script, so the one added at the end is the only one and
        // marks the end of the message. Bytes that are not valid UTF-8 are replaced; the default
        // handler would throw.
        message =
            nlohmann::json{{"script", script_}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    // Appended, because on the first question the script's line is already in `message` and must
    // arrive first.
    message +=
        nlohmann::json{{"url", url}, {"host", host}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    // A send that failed with time left is not final: the helper may have written a reply before
    // it closed, so the line is still read.
    bool timed_out = !helper_->send_all(message, deadline) && remaining_ms(deadline) == 0;
    std::optional<std::string> line;
    if (!timed_out) {
        line = helper_->receive_line(deadline, timed_out);
    }
    // Parsing without exceptions gives a discarded value for bad JSON; that is no object, so it
    // ends at the stop below, as a missing line does.
    const auto reply = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    if (reply.is_object() && reply.contains("answer") && reply["answer"].is_string()) {
        return reply["answer"].get<std::string>();
    }
    // The script failed but the helper still keeps to the protocol, so `stopped` stays unset and
    // the next question can use it.
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
        return support::fail("{}", reply["error"].get<std::string>());
    }
    const std::string ended = helper_->stop();
    helper_->stopped = timed_out
                           ? support::Error(fmt::format(
                                 "the proxy auto-configuration script gave no answer within {} ms", limit.count()))
                           : support::Error(fmt::format("the proxy auto-configuration script stopped its "
                                                        "evaluator ({})",
                                                        ended));
    return std::unexpected(*helper_->stopped);
}

support::Result<std::string> run_pac_script(const std::string& script, const std::string& url, const std::string& host,
                                            std::chrono::milliseconds limit)
{
    PacScript once(script);
    return once.answer(url, host, limit);
}

} // namespace util
