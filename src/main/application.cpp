/*
 * Builds the shell's App, connects the installer to it through hooks and runs its event loop until
 * the process ends. ShellHost is the adapter between the commands and the App: events pass
 * straight through, while closing a window or counting its loads is posted to the App and awaited
 * for a limited time. The host, the setup and the commands are locals of run_application which the
 * hooks hold by reference; they stay alive because a failed start and a finished run both leave
 * through end_process, which does not unwind the stack.
 */
#include "main/application.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/proxy_sign_in.hpp"
#include "main/identity.hpp"
#include "main/log_setup.hpp"
#include "main/log_target.hpp"
#include "shell/app.hpp"
#include "shell/load_queue.hpp"
#include "support/log.hpp"

namespace shell::embedded {
std::span<const Asset> installer_icon();
}

namespace installer {
namespace {

class ShellHost final : public CommandHost {
public:
    explicit ShellHost(shell::App& app) : app_(app) {}

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }

    support::Result<void> load_url(std::string_view window, std::string_view url) override
    {
        return app_.load_url(window, url);
    }

    void close_window(std::string_view window) override
    {
        // Shared with the posted task, which may run after the wait has given up and this frame is
        // gone. The label is copied for the same reason: a string_view could by then point at
        // freed text.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        app_.post([this, label = std::string(window), closed] {
            app_.close_window(label);
            closed->set_value();
        });
        // Bounded: work handed over after the loop has ended never runs.
        (void)done.wait_for(std::chrono::seconds(5));
    }

    void wait_for_loads(std::string_view window) override
    {
        using std::chrono::steady_clock;
        std::optional<steady_clock::time_point> deadline;
        // Polls about every 50 ms. The first non-zero count fixes the deadline: with 2 loads
        // outstanding it is that moment plus drain_bound(2), and a later count of 3 does not move
        // it, since value_or keeps the stored time.
        for (;;) {
            const std::size_t outstanding = pending_loads(window);
            if (outstanding == 0) {
                return;
            }
            // Bounded by what was outstanding at first: later loads only come from the same queue.
            deadline = deadline.value_or(steady_clock::now() + shell::LoadQueue::drain_bound(outstanding));
            if (steady_clock::now() >= *deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void exit(int code) override { app_.exit(code); }

private:
    // Asked on the main thread; none when the loop no longer answers.
    std::size_t pending_loads(std::string_view window)
    {
        // The count travels through a shared promise, so an answer later than one second still has
        // somewhere to go. Giving 0 in that case makes wait_for_loads return at once rather than
        // poll a loop that does not answer.
        auto count = std::make_shared<std::promise<std::size_t>>();
        auto answer = count->get_future();
        app_.post([this, label = std::string(window), count] { count->set_value(app_.pending_loads(label)); });
        return answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready ? answer.get() : 0;
    }

    shell::App& app_;
};

// Worker tasks may still be running (a download when the user quits); static destructors must not
// run under them, so the process ends without them once the outputs are flushed.
[[noreturn]] void end_process(int status)
{
    // std::_Exit flushes neither loggers nor stdio buffers, so both flushes have to come before it
    // or the last lines could be lost.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void fail_to_run(const support::Error& error)
{
    std::fprintf(stderr, "error while running application: %s\n", error.message().c_str());
    end_process(1);
}

// Runs as the setup hook, inside app.run. The hidden window has to exist before
// post_state_to_tracer can load an address into it.
support::Result<void> create_tracer_window(shell::App& app)
{
    shell::WindowConfig tracer;
    tracer.label = std::string(tracer_window);
    tracer.page = "trace.html";
    tracer.visible = false;
    if (auto created = app.create_window(std::move(tracer)); !created) {
        return created;
    }
    if (!app.has_window(main_window)) {
        return support::fail("the {} window does not exist", main_window);
    }
    return {};
}

shell::WindowConfig main_window_config()
{
    shell::WindowConfig config;
    config.label = std::string(main_window);
    config.page = "index.html";
    config.title = std::string(identity::product_name);
    config.size = shell::WindowSize{586, 380};
    config.visible = true;
    config.centred = true;
    config.resizable = false;
    config.bridge = true;
    return config;
}

} // namespace

void run_application(std::span<const std::string> arguments, std::span<const shell::Asset> page, RunSetup setup,
                     WindowInstall install)
{
    shell::prepare_process();
    // Without a log the failure can only go to standard error. fail_to_run does not return, so
    // nothing below runs without logging set up.
    if (auto log = setup_logging(arguments); !log) {
        fail_to_run(log.error());
    }
    shell::App app(std::string(identity::identifier), page);
    app.set_icon(shell::embedded::installer_icon());
    app.on_second_instance([](std::vector<std::string> second_arguments, std::string working_directory) {
        // Arguments are anybody's bytes: what is not UTF-8 is shown replaced, never a crash.
        fmt::print("{}, {}, {}\n", identity::product_name,
                   nlohmann::json(second_arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   working_directory);
        std::fflush(stdout);
    });

    ShellHost host(app);
    // Requests on any thread may wait for the user's sign-in at a proxy, asked through the page.
    setup.with_prompt(std::make_shared<ProxySignInPrompt>(
        [&host](std::string_view event, const nlohmann::ordered_json& payload) { host.emit(event, payload); }));
    // Must follow with_prompt: the App and the commands below both take setup.prompt, and so share
    // the one prompt that asks through the page.
    app.set_proxy_sign_in(setup.prompt);
    const Commands commands{
        .host = host,
        .install = [&setup, install = std::move(install)](EventSink& app,
                                                          AppInfo info) { install(app, setup, std::move(info)); },
        .sign_in = setup.prompt,
    };
    app.on_command([&commands](shell::Invocation call) { dispatch(commands, std::move(call)); });
    app.on_setup(create_tracer_window);

    if (auto declared = app.declare_window(main_window_config()); !declared) {
        fail_to_run(declared.error());
    }
    auto status = app.run(arguments);
    // Reported twice on purpose: once in the log, then by fail_to_run on standard error with
    // status 1.
    if (!status) {
        support::log::get(log_target)->error("error while running application: {}", status.error());
        fail_to_run(status.error());
    }
    end_process(*status);
}

} // namespace installer
