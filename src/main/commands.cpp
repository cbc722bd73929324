#include "main/commands.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "install/proxy_sign_in.hpp"
#include "main/app_commands.hpp"
#include "main/log_target.hpp"
#include "support/env.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "util/platform.hpp"

namespace installer {
namespace {

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// The shell's argument error: it names the key and the command, and says what was wrong.
template <std::size_t N>
support::Result<std::array<std::string, N>> text_arguments(const shell::Invocation& call,
                                                           const std::array<std::string_view, N>& keys)
{
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        const auto key = std::string(keys[i]);
        const auto found = call.args.is_object() ? call.args.find(key) : call.args.end();
        if (!call.args.is_object() || found == call.args.end()) {
            return support::fail("invalid argument `{}` for command `{}`: the key is missing", key, call.command);
        }
        if (!found->is_string()) {
            return support::fail("invalid argument `{}` for command `{}`: expected text, got {}", key, call.command,
                                 found->type_name());
        }
        values[i] = found->get<std::string>();
    }
    return values;
}

std::string init_answer()
{
    // Bytes that are not UTF-8 would make the JSON answer throw; they count as no address.
    const std::string trace_url = support::env::utf8("TRACE_URL").value_or("");
    logger()->info("start init installer app, {}", trace_url);
    nlohmann::ordered_json answer;
    answer["env"]["traceURL"] = trace_url;
    return answer.dump();
}

void start_install(const Commands& commands, AppInfo info, shell::Reply reply)
{
    (void)support::spawn(
        [&host = commands.host, body = commands.install, info = std::move(info), reply = std::move(reply)]() mutable {
            body(host, std::move(info));
            reply.resolve();
        });
}

void start_quit(const Commands& commands, shell::Reply reply)
{
    // The page may never hear back: the process ends while the call is pending.
    (void)support::spawn([&host = commands.host, delay = commands.quit_delay, reply = std::move(reply)]() mutable {
        logger()->info("quit app");
        const auto closed = std::chrono::steady_clock::now();
        host.close_window(main_window);
        // The phases the page posted last may still wait for a slow tracking server; they go out
        // before the process ends, within the queue's bound.
        host.wait_for_loads(tracer_window);
        std::this_thread::sleep_until(closed + delay);
        host.exit(0);
        reply.resolve();
    });
}

// The page's answer to the sign-in form: the credentials go to the waiting requests and nowhere
// else, neither the log nor the reply.
void answer_proxy_sign_in(const Commands& commands, shell::Invocation call)
{
    const auto& prompt = commands.sign_in;
    if (!prompt) {
        return call.reply.reject("no proxy sign-in is possible in this window");
    }
    if (call.command == "proxy_sign_in_cancel") {
        auto args = text_arguments<1>(call, {"proxy"});
        if (!args) {
            return call.reply.reject(args.error().message());
        }
        auto answered = prompt->answer((*args)[0], std::nullopt);
        return answered ? call.reply.resolve() : call.reply.reject(answered.error().message());
    }
    auto args = text_arguments<3>(call, {"proxy", "user", "password"});
    if (!args) {
        return call.reply.reject(args.error().message());
    }
    auto& [proxy, user, password] = *args;
    auto answered = prompt->answer(proxy, support::http::ProxyCredentials{std::move(user), std::move(password)});
    return answered ? call.reply.resolve() : call.reply.reject(answered.error().message());
}

} // namespace

void dispatch(const Commands& commands, shell::Invocation call)
{
    const std::string& name = call.command;
    if (name == "log") {
        auto args = text_arguments<1>(call, {"message"});
        if (!args) {
            return call.reply.reject(args.error().message());
        }
        logger()->info("{}", (*args)[0]);
        return call.reply.resolve();
    }
    if (name == "init") {
        return call.reply.resolve(init_answer());
    }
    if (name == "preferred_languages") {
        // The page picks its table from these before navigator.language, which WebKitGTK takes from
        // the C library's locale and so misses a language whose locale is not compiled.
        return call.reply.resolve(nlohmann::json(util::preferred_languages()).dump());
    }
    if (name == "install") {
        auto args = text_arguments<6>(call, {"name", "appId", "feedUrl", "business", "product", "brand"});
        if (!args) {
            return call.reply.reject(args.error().message());
        }
        auto& [app_name, app_id, feed_url, business, product, brand] = *args;
        AppInfo info{std::move(business), std::move(product), std::move(app_name),
                     std::move(app_id),   std::move(brand),   std::move(feed_url)};
        return start_install(commands, std::move(info), std::move(call.reply));
    }
    if (name == "proxy_sign_in" || name == "proxy_sign_in_cancel") {
        return answer_proxy_sign_in(commands, std::move(call));
    }
    if (name == "quit_app") {
        return start_quit(commands, std::move(call.reply));
    }
    if (name == "post_state_to_tracer") {
        auto args = text_arguments<1>(call, {"url"});
        if (!args) {
            return call.reply.reject(args.error().message());
        }
        post_state_to_tracer(commands.host, (*args)[0]);
        return call.reply.resolve();
    }
    if (name == "write_extra_app_info") {
        auto args = text_arguments<2>(call, {"name", "info"});
        if (!args) {
            return call.reply.reject(args.error().message());
        }
        write_extra_app_info((*args)[0], (*args)[1]);
        return call.reply.resolve();
    }
    call.reply.reject(fmt::format("command {} not found", name));
}

} // namespace installer
