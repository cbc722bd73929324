/*
 * Holds the per-window rules: where a window may navigate, whether it gets events, and how a
 * bridge message is handled. A message passes the sender check, then parsing, and is then
 * dispatched by its type to the command handler, the resize callback or the intercept_close flag.
 * Refusals go back to the page through the Reply.
 */
#include "shell/backend_base.hpp"

#include <exception>
#include <variant>

#include "shell/bridge.hpp"
#include "shell/log_target.hpp"
#include "support/log.hpp"

namespace shell {
namespace {

// Merges several lambdas into one callable, so std::visit picks the one whose parameter fits the
// message type.
template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Spelled out: not every clang deduces aggregate templates by itself.
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The logger is fetched on first use and then shared by later calls.
std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

} // namespace

WindowState::WindowState(Backend* backend, const WindowConfig& config)
    : backend(backend), label(config.label), bridge(config.bridge), own_page(app_url(config.page))
{
}

bool WindowState::allows_navigation(std::string_view url) const
{
    // Until the first page is done, the window's own page is passed along as the pending address.
    // Afterwards an empty view takes its place, and may_navigate decides without it.
    const std::string_view pending_first_page =
        loads.first_page_done() ? std::string_view() : std::string_view(own_page);
    if (may_navigate(Navigation{bridge, url, pending_first_page})) {
        return true;
    }
    logger()->warn("refused to navigate window {} to {}", label, url);
    return false;
}

bool WindowState::receives_events(std::string_view shown_url) const
{
    // Checks the address shown now as well as the flag, so a bridge window gets no events while it
    // shows a page from elsewhere.
    return bridge && is_app_url(shown_url);
}

void WindowState::page_ended()
{
    logger()->error("the page of window {} ended unexpectedly", label);
    // The flag is set at the page's request, and a page that has ended can no longer withdraw it.
    intercept_close = false;
}

void WindowState::handle_bridge_text(const CommandHandler& on_command, const Sender& sender,
                                     std::optional<std::string_view> text, Reply answer,
                                     const std::function<void(WindowSize)>& resize)
{
    // Checked before the text is looked at, so a foreign page's message is neither parsed nor
    // acted on.
    if (!may_use_bridge(sender)) {
        answer.reject("commands are accepted only from the installer's own page");
        return;
    }
    if (!text) {
        answer.reject("invalid bridge message: not a string");
        return;
    }
    auto message = parse_bridge_message(*text);
    if (!message) {
        answer.reject(message.error().message());
        return;
    }
    std::visit(
        Overloaded{
            [&](InvokeMessage& invoke) {
                if (!on_command) {
                    answer.reject("no command handler is registered");
                    return;
                }
                // A throwing handler drops the reply, which rejects the call.
                try {
                    // Moves the reply into the invocation, so the handler owns it from here and
                    // may answer after this function has returned.
                    on_command(Invocation{std::move(invoke.command), std::move(invoke.args), label, std::move(answer)});
                } catch (const std::exception& exception) {
                    logger()->error("command handler failed: {}", exception.what());
                }
            },
            [&](SetWindowSizeMessage& size) {
                resize(WindowSize{size.width, size.height});
                answer.resolve();
            },
            [&](CloseInterceptionMessage& interception) {
                intercept_close = interception.enabled;
                answer.resolve();
            },
        },
        *message);
}

void log_last_window_closed(std::string_view label)
{
    logger()->info("window {} was closed and no window is left on screen; quitting", label);
}

} // namespace shell
