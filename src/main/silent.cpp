#include "main/silent.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/app_info.hpp"
#include "install/events.hpp"
#include "install/pipeline.hpp"
#include "install/policy.hpp"
#include "install/receipt.hpp"
#include "install/repair.hpp"
#include "install/run.hpp"
#include "install/trust_state.hpp"
#include "install/verify.hpp"
#include "main/identity.hpp"
#include "main/install_command.hpp"
#include "main/log_setup.hpp"
#include "main/log_target.hpp"
#include "main/run_setup.hpp"
#include "support/log.hpp"
#include "util/bundle_version.hpp"
#include "util/installation_lock.hpp"
#include "util/paths.hpp"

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
        const std::string result_text = !outcome.empty()                  ? std::string(outcome)
                                        : status == ExitStatus::installed ? std::string("success")
                                                                          : std::string("failure");
        leave_receipt(result_text, status);
        std::string line;
        {
            const std::lock_guard lock(mutex_);
            const auto seconds = std::chrono::duration<double>(Clock::now() - start_).count();
            nlohmann::ordered_json result = {
                {"result", result_text},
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
        finish(exit_status_of(error.kind()), error.message(),
               error.kind() == support::FailureKind::deferred ? "deferred" : "", is_retryable(error.kind()));
    }

    // What the receipt needs of the run, once it is known.
    void receipt_for(const Run& run)
    {
        const std::lock_guard lock(mutex_);
        if (run.data_dir) {
            receipt_dir_ = *run.data_dir;
        }
        if (const auto bundle = run.bundle()) {
            bundle_ = *bundle;
        }
        app_name_ = run.info.name;
        policy_source_ = run.policy.source;
    }

    [[nodiscard]] std::string phase() const
    {
        const std::lock_guard lock(mutex_);
        return phase_;
    }

private:
    // Only a run that got as far as the feed leaves a receipt: one that stopped before has nothing
    // to say about the release, and the last receipt stays as it was.
    void leave_receipt(const std::string& result, ExitStatus status)
    {
        Receipt receipt;
        std::vector<std::filesystem::path> folders;
        {
            const std::lock_guard lock(mutex_);
            if (version_.empty() || receipt_dir_.empty()) {
                return;
            }
            receipt.feed_version = version_;
            receipt.policy_source = policy_source_;
            folders.push_back(receipt_dir_);
            if (::geteuid() == 0) {
                folders.push_back(system_receipt_dir(app_name_));
            }
        }
        if (!bundle_.empty()) {
            receipt.version = util::read_bundle_version(bundle_);
            receipt.bundle_tree_sha256 = bundle_tree_hash(bundle_);
        }
        // The highest serial this machine has seen, which a feed that was read has just set.
        if (const auto remembered = load_trust_state(trust_state_file(folders.front())); remembered && *remembered) {
            receipt.feed_serial = (*remembered)->serial;
        }
        receipt.time = utc_now();
        receipt.result = result;
        receipt.exit_status = static_cast<int>(status);
        for (const auto& folder : folders) {
            if (auto written = write_receipt(folder, receipt); !written) {
                support::log::get(log_target)->error("cannot write the receipt: {}", written.error());
            }
        }
    }

    mutable std::mutex mutex_;
    std::atomic<bool> finishing_{false};
    Clock::time_point start_ = Clock::now();
    std::string phase_ = "Starting";
    std::string version_;
    std::uint64_t bytes_ = 0;
    std::filesystem::path receipt_dir_;
    std::filesystem::path bundle_;
    std::string app_name_;
    std::string policy_source_;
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

// How many differing paths --verify names before it only counts the rest.
constexpr std::size_t listed_differences = 50;

void print_differences(const TreeCheck& check)
{
    for (std::size_t index = 0; index < std::min(check.differences.size(), listed_differences); ++index) {
        std::fprintf(stdout, "%s: %s\n", check.differences[index].path.c_str(), check.differences[index].what.c_str());
    }
    if (check.differences.size() > listed_differences) {
        std::fprintf(stdout, "and %zu more\n", check.differences.size() - listed_differences);
    }
    std::fflush(stdout);
}

// --verify and --repair read what an installation writes: both hold the installation lock. A data
// folder that does not exist holds no description either; it is not made for a check.
[[noreturn]] void verify_and_finish(RunState& state, const Run& run, bool repair)
{
    const auto log = support::log::get(log_target);
    state.phase("Verifying");
    if (auto checked = util::check_plain_name("name", run.info.name); !checked) {
        state.fail(checked.error());
    }
    std::optional<util::InstallationLock> lock;
    std::error_code error;
    if (run.data_dir && std::filesystem::is_directory(*run.data_dir, error)) {
        auto acquired = util::InstallationLock::acquire(*run.data_dir);
        if (!acquired) {
            state.fail(acquired.error());
        }
        lock = std::move(*acquired);
    }
    if (repair) {
        ProgressLines progress(state);
        const auto repaired = run_repair(progress, run);
        if (!repaired) {
            log->error("failed to repair the app: {}", repaired.error());
            state.fail(repaired.error());
        }
        state.version(repaired->version);
        switch (repaired->outcome) {
            case Repair::Outcome::whole:
                state.finish(ExitStatus::installed,
                             fmt::format("the installed app is the release {}, whole", repaired->version), "whole");
            case Repair::Outcome::repaired:
                state.finish(ExitStatus::installed,
                             fmt::format("{} paths mended from the release {}", repaired->differed, repaired->version),
                             "repaired");
            case Repair::Outcome::updated:
                state.finish(ExitStatus::installed,
                             fmt::format("{} paths differed; the release {} was installed", repaired->differed,
                                         repaired->version),
                             "updated");
        }
        state.finish(ExitStatus::replace_failed, "the repair came to no decision");
    }
    const auto check = verify_installed(run);
    if (!check) {
        log->error("cannot verify the installed app: {}", check.error());
        state.fail(check.error());
    }
    state.version(check->release.kept.version);
    print_differences(check->tree);
    if (check->tree.whole()) {
        state.finish(ExitStatus::installed,
                     fmt::format("the installed app is the release {}, whole", check->release.kept.version), "whole");
    }
    const std::size_t count = check->tree.differences.size();
    state.finish(ExitStatus::differs,
                 fmt::format("the installed app differs from the release {} at {} {}", check->release.kept.version,
                             count, count == 1 ? "path" : "paths"),
                 "differs");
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
    Run run =
        setup.run_for({std::string(identity::business), std::string(identity::app), std::string(identity::app_name),
                       std::string(identity::app_id), std::string(identity::brand), std::string(identity::feed_url)});
    run.unattended = true;
    state.receipt_for(run);
    if (line.check) {
        check_and_finish(state, run);
    }
    if (line.verify || line.repair) {
        verify_and_finish(state, run, line.repair);
    }
    ProgressLines progress(state);
    auto installed = run_installation(progress, run, RunMode::silent);
    if (!installed) {
        state.fail(installed.error());
    }
    support::log::get(log_target)->info("silent installation finished");
    std::string not_opened;
    if (run.policy.launch_after_install.value_or(line.launch)) {
        not_opened = open_installed(run).value_or("");
    }
    state.finish(ExitStatus::installed, not_opened);
}

} // namespace installer
