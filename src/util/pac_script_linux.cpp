#include "util/pac_script.hpp"

#include <future>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

namespace util {

namespace {

// The helpers every PAC script may call, as browsers define them; the two that need the network
// are native.
constexpr const char* pac_helpers = R"JS(
function isPlainHostName(host) { return host.indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
    return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
    return host == hostdom || (host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) == 0);
}
function isResolvable(host) { return dnsResolve(host) != null; }
function convert_addr(ip) {
    var b = ip.split('.');
    return ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
}
function isInNet(host, pattern, mask) {
    var ip = /^\d+\.\d+\.\d+\.\d+$/.test(host) ? host : dnsResolve(host);
    if (ip == null) return false;
    return (convert_addr(ip) & convert_addr(mask)) == (convert_addr(pattern) & convert_addr(mask));
}
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function shExpMatch(str, shexp) {
    var re = shexp.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp('^' + re + '$').test(str);
}
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
function weekdayRange(first, last, gmt) {
    if (last == 'GMT') { gmt = last; last = undefined; }
    var now = new Date(), day = gmt == 'GMT' ? now.getUTCDay() : now.getDay();
    var a = __days.indexOf(first), b = last === undefined ? a : __days.indexOf(last);
    if (a < 0 || b < 0) return false;
    return a <= b ? (day >= a && day <= b) : (day >= a || day <= b);
}
function timeRange() {
    var args = Array.prototype.slice.call(arguments), gmt = args[args.length - 1] == 'GMT';
    if (gmt) args.pop();
    var now = new Date(), h = gmt ? now.getUTCHours() : now.getHours();
    if (args.length == 1) return h == args[0];
    if (args.length == 2) return args[0] <= args[1] ? (h >= args[0] && h < args[1]) : (h >= args[0] || h < args[1]);
    var m = h * 60 + (gmt ? now.getUTCMinutes() : now.getMinutes());
    if (args.length == 4) { var s = args[0] * 60 + args[1], e = args[2] * 60 + args[3]; return s <= e ? (m >= s && m < e) : (m >= s || m < e); }
    return false;
}
function dateRange() { return false; }
)JS";

// The first IPv4 address of `host`, or null.
char* dns_resolve(const char* host, gpointer)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (host == nullptr || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return nullptr;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return g_strdup(text);
}

// The address this machine would reach the world from, without sending anything.
char* my_ip_address(gpointer)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string address = "127.0.0.1";
    if (probe >= 0) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(53);
        ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            address = text;
        }
        ::close(probe);
    }
    return g_strdup(address.c_str());
}

support::Result<std::string> evaluate(const std::string& script, const std::string& url, const std::string& host)
{
    JSCContext* context = jsc_context_new();
    const std::unique_ptr<JSCContext, decltype(&g_object_unref)> owned(context, g_object_unref);
    const auto define = [&](const char* name, GCallback callback, guint parameters) {
        JSCValue* function =
            parameters == 1
                ? jsc_value_new_function(context, name, callback, nullptr, nullptr, G_TYPE_STRING, 1, G_TYPE_STRING)
                : jsc_value_new_function(context, name, callback, nullptr, nullptr, G_TYPE_STRING, 0);
        jsc_context_set_value(context, name, function);
        g_object_unref(function);
    };
    define("dnsResolve", G_CALLBACK(dns_resolve), 1);
    define("myIpAddress", G_CALLBACK(my_ip_address), 0);
    const std::string call = "FindProxyForURL(" + nlohmann::json(url).dump() + ", " + nlohmann::json(host).dump() + ")";
    // Each part in turn: an exception in one is the script's failure.
    const auto run =
        [&](const std::string& source) -> support::Result<std::unique_ptr<JSCValue, decltype(&g_object_unref)>> {
        std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
            jsc_context_evaluate(context, source.data(), static_cast<gssize>(source.size())), g_object_unref);
        if (JSCException* exception = jsc_context_get_exception(context)) {
            return support::fail("the proxy auto-configuration script failed: {}",
                                 jsc_exception_get_message(exception));
        }
        return value;
    };
    for (const std::string& source : {std::string(pac_helpers), script}) {
        if (auto ran = run(source); !ran) {
            return std::unexpected(ran.error());
        }
    }
    auto value = run(call);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!jsc_value_is_string(value->get())) {
        return support::fail("the proxy auto-configuration script gave no text for {}", host);
    }
    char* text = jsc_value_to_string(value->get());
    std::string answer = text != nullptr ? text : "";
    g_free(text);
    return answer;
}

} // namespace

support::Result<std::string> run_pac_script(const std::string& script, const std::string& url, const std::string& host,
                                            std::chrono::milliseconds limit)
{
    // The script runs on a thread of its own, so one that never ends costs that thread, not the run.
    auto answer = std::make_shared<std::promise<support::Result<std::string>>>();
    auto future = answer->get_future();
    std::thread([answer, script, url, host] { answer->set_value(evaluate(script, url, host)); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        return support::fail("the proxy auto-configuration script gave no answer within {} ms", limit.count());
    }
    return future.get();
}

} // namespace util
