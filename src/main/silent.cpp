#include "main/silent.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/app_info.hpp"
#include "install/events.hpp"
#include "install/pipeline.hpp"
#include "install/policy.hpp"
#include "install/run.hpp"
#include "main/identity.hpp"
#include "main/install_command.hpp"
#include "main/log_setup.hpp"
#include "main/log_target.hpp"
#include "main/run_setup.hpp"
#include "support/log.hpp"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// Where the run is, shared by the installation's threads, the signal watcher and the end.
class RunState {
public:
    void phase(std::string_view name)
    {
        const std::lock_guard lock(mutex_);
        phase_ = name;
    }
    void version(std::string_view text)
    {
        const std::lock_guard lock(mutex_);
        version_ = text;
    }
    void bytes(std::uint64_t count)
    {
        const std::lock_guard lock(mutex_);
        bytes_ = count;
    }

    // Prints the result line, the last on standard output, and ends the process: worker threads
    // may still run (a report upload that timed out), and no destructor may run under them.
    // `outcome` names the result of a --check; absent: success or failure as the status says.
    [[noreturn]] void finish(ExitStatus status, const std::string& message, std::string_view outcome = {},
                             bool retryable = false)
    {
        // A signal may come while the run ends by itself: one result line, from whichever is first.
        if (finishing_.exchange(true)) {
            for (;;) {
                ::pause();
            }
        }
        std::string line;
        {
            const std::lock_guard lock(mutex_);
            const auto seconds = std::chrono::duration<double>(Clock::now() - start_).count();
            nlohmann::ordered_json result = {
                {"result", !outcome.empty()                  ? std::string(outcome)
                           : status == ExitStatus::installed ? std::string("success")
                                                             : std::string("failure")},
                {"exitCode", static_cast<int>(status)},
                {"message", message},
                {"version", version_},
                {"phase", phase_},
                {"bytes", bytes_},
                {"seconds", std::round(seconds * 1000) / 1000},
                {"retryable", retryable},
            };
            line = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
        std::fflush(stderr);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
        std::_Exit(static_cast<int>(status));
    }

    // The status, message and retryable flag of a failure follow from its kind alone.
    [[noreturn]] void fail(const support::Error& error)
    {
        finish(exit_status_of(error.kind()), error.message(), {}, is_retryable(error.kind()));
    }

    [[nodiscard]] std::string phase() const
    {
        const std::lock_guard lock(mutex_);
        return phase_;
    }

private:
    mutable std::mutex mutex_;
    std::atomic<bool> finishing_{false};
    Clock::time_point start_ = Clock::now();
    std::string phase_ = "Starting";
    std::string version_;
    std::uint64_t bytes_ = 0;
};

// Progress for the management tool's log: a line per phase, and within a phase at most one a second.
class ProgressLines final : public EventSink {
public:
    explicit ProgressLines(RunState& state) : state_(state) {}

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        if (event != install_state_changed) {
            return;
        }
        const std::string phase = payload.value("state", "");
        const auto& progress = payload["progress"];
        const auto& total = payload["total_bytes"];
        std::optional<double> percent;
        if (progress.is_number()) {
            percent = progress.get<double>();
        }
        if (phase == "Downloading" && percent && total.is_number_unsigned()) {
            state_.bytes(static_cast<std::uint64_t>(total.get<double>() * *percent / 100));
        }
        state_.phase(phase);
        const auto now = Clock::now();
        if (phase == last_phase_ && now - last_line_ < std::chrono::seconds(1)) {
            return;
        }
        std::string line = phase;
        if (payload["role"].is_string()) {
            line += " " + payload["role"].get<std::string>();
        }
        if (percent) {
            line += fmt::format(" {:.0f}%", *percent);
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        last_phase_ = phase;
        last_line_ = now;
    }

    void feed_read(std::string_view version) override { state_.version(version); }

private:
    RunState& state_;
    std::string last_phase_;
    Clock::time_point last_line_;
};

// SIGINT and SIGTERM end the run with status 9 as a crash would: what is on disk is mended, and a
// download resumed, by the next run. Libraries start threads before main, so the signal may land
// on any thread: the handler only passes its number through a pipe to a thread that ends the run.
int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int number)
{
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
}

void watch_signals(RunState& state)
{
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        return;
    }
    std::thread([&state] {
        unsigned char number = 0;
        while (::read(signal_pipe[0], &number, 1) < 0 && errno == EINTR) {
        }
        support::log::get(log_target)->error("stopped by signal {}", number);
        state.finish(ExitStatus::stopped, fmt::format("stopped by {}", number == SIGINT ? "SIGINT" : "SIGTERM"), {},
                     true);
    }).detach();
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// --check: the feed read and verified, the decision printed, nothing installed or written but the
// log.
[[noreturn]] void check_and_finish(RunState& state, const Run& run)
{
    state.phase("Parsing");
    const auto check = check_for_update(run);
    if (!check) {
        support::log::get(log_target)->error("failed to check for an update: {}", check.error());
        state.fail(check.error());
    }
    state.version(check->feed_version);
    const std::string installed = check->installed_version.value_or("an unreadable version");
    switch (check->state) {
        case UpdateCheck::State::current:
            state.finish(ExitStatus::installed,
                         fmt::format("{} is installed; the feed offers {}", installed, check->feed_version),
                         "upToDate");
        case UpdateCheck::State::update_available:
            state.finish(ExitStatus::update_available,
                         fmt::format("{} is installed; the feed offers {}", installed, check->feed_version),
                         "updateAvailable");
        case UpdateCheck::State::not_installed:
            state.finish(ExitStatus::not_installed,
                         fmt::format("not installed; the feed offers {}", check->feed_version), "notInstalled");
    }
    state.finish(ExitStatus::replace_failed, "the check came to no decision");
}

} // namespace

void run_silent(const CommandLine& line, std::span<const std::string> arguments)
{
    static RunState state;
    watch_signals(state);

    auto policy = read_policy(identity::app_id);
    if (!policy) {
        state.fail(policy.error());
    }
    // Standard output is the management tool's: the log goes to its file alone.
    if (auto log = setup_logging(arguments, false); !log) {
        state.finish(ExitStatus::replace_failed, log.error().message());
    }
    if (!policy->source.empty()) {
        support::log::get(log_target)->info("policy from {}", policy->source);
    }

    const RunSetup setup = RunSetup::for_silent(line, std::move(*policy));
    const Run run =
        setup.run_for({std::string(identity::business), std::string(identity::app), std::string(identity::app_name),
                       std::string(identity::app_id), std::string(identity::brand), std::string(identity::feed_url)});
    if (line.check) {
        check_and_finish(state, run);
    }
    ProgressLines progress(state);
    auto installed = run_installation(progress, run);
    if (!installed) {
        state.fail(installed.error());
    }
    support::log::get(log_target)->info("silent installation finished");
    if (run.policy.launch_after_install.value_or(line.launch)) {
        open_installed(run);
    }
    state.finish(ExitStatus::installed, "");
}

} // namespace installer
