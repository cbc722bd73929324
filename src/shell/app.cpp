/*
 * Checks what callers hand to App and forwards the rest to the Backend it owns, which does the
 * toolkit work. Set-up calls only fill fields of the Backend, and start_once later reads them to
 * open the declared windows and run the hook. Window calls go straight through, while emit and
 * exit travel as closures through post.
 */
#include "shell/app.hpp"

#include <utility>

#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "support/log.hpp"

namespace shell {
namespace {

// Shared by declare_window and create_window, so both refuse the same configurations. An absent
// size passes, but 0 x 600 fails because both sides must be positive.
support::Result<void> check(const WindowConfig& config)
{
    if (config.label.empty()) {
        return support::fail("a window needs a label");
    }
    if (config.page.empty()) {
        return support::fail("window {} needs a page", config.label);
    }
    if (config.size && (config.size->width <= 0 || config.size->height <= 0)) {
        return support::fail("window {} has the size {} x {}", config.label, config.size->width, config.size->height);
    }
    return {};
}

// Stops at the first window that fails, so the hook runs only when every declared window was
// created. Windows opened before the failure stay open here.
support::Result<void> open_declared_windows(Backend& backend)
{
    for (const auto& config : backend.declared) {
        if (auto created = backend.create_window_impl(config); !created) {
            return created;
        }
    }
    if (backend.on_setup) {
        return backend.on_setup(*backend.app);
    }
    return {};
}

} // namespace

bool start_once(Backend& backend)
{
    if (backend.started) {
        return true;
    }
    // Set before the windows open, so a call arriving meanwhile returns at once instead of opening
    // them again.
    backend.started = true;
    if (auto opened = open_declared_windows(backend); !opened) {
        backend.startup_error = opened.error();
        return false;
    }
    return true;
}

// The Backend receives this App while backend_ is still unset, so its constructor may keep the
// reference but must not call App methods through it.
App::App(std::string identifier, std::span<const Asset> assets)
    : backend_(std::make_unique<Backend>(*this, std::move(identifier), assets))
{
}

// Defined here because unique_ptr needs the complete Backend type to delete it, and app.hpp only
// declares it.
App::~App() = default;

support::Result<void> App::declare_window(WindowConfig config)
{
    if (auto valid = check(config); !valid) {
        return valid;
    }
    for (const auto& declared : backend_->declared) {
        if (declared.label == config.label) {
            return support::fail("window {} is declared twice", config.label);
        }
    }
    backend_->declared.push_back(std::move(config));
    return {};
}

void App::on_command(CommandHandler handler)
{
    backend_->on_command = std::move(handler);
}

void App::on_setup(SetupHook hook)
{
    backend_->on_setup = std::move(hook);
}

void App::on_second_instance(SecondInstanceHook hook)
{
    backend_->on_second_instance = std::move(hook);
}

void App::set_icon(std::span<const Asset> images)
{
    backend_->icon = images;
}

void App::set_proxy_sign_in(std::shared_ptr<support::http::ProxySignIn> sign_in)
{
    backend_->proxy_sign_in = std::move(sign_in);
}

support::Result<int> App::run(std::span<const std::string> arguments)
{
    return backend_->run_impl(arguments);
}

support::Result<void> App::create_window(WindowConfig config)
{
    if (auto valid = check(config); !valid) {
        return valid;
    }
    // Compares with the windows that exist now, not with the declared list, so a label can be used
    // again once its window is gone.
    if (backend_->has_window_impl(config.label)) {
        return support::fail("window {} already exists", config.label);
    }
    return backend_->create_window_impl(config);
}

bool App::has_window(std::string_view label) const
{
    return backend_->has_window_impl(label);
}

bool App::close_window(std::string_view label)
{
    return backend_->close_window_impl(label);
}

support::Result<void> App::eval(std::string_view label, std::string_view script)
{
    return backend_->eval_impl(label, script);
}

support::Result<void> App::load_url(std::string_view label, std::string_view url)
{
    return backend_->load_url_impl(label, url);
}

std::size_t App::pending_loads(std::string_view label) const
{
    return backend_->pending_loads_impl(label);
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    // The closure owns copies of the name and the payload, since the caller's may be gone when it
    // runs. It keeps a bare this, so the App must outlive queued work.
    post([this, event = std::string(event), payload] { backend_->emit_impl(event, payload); });
}

void App::post(std::function<void()> work)
{
    // An empty function is dropped here, as calling it later would throw bad_function_call.
    if (work) {
        backend_->post_impl(std::move(work));
    }
}

void App::exit(int code)
{
    post([this, code] { backend_->exit_impl(code); });
}

} // namespace shell
