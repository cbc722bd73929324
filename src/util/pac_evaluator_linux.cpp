/*
 * Runs a proxy auto-configuration script in JavaScriptCore and answers questions about it, one
 * line in and one line out. serve_pac_questions limits processor time, creates the Evaluator,
 * loads the script helpers, and only then limits memory and reports that it is ready. The first
 * input line brings the script, and the later ones are questions, which become calls of
 * FindProxyForURL. All of it runs in one context, so globals the script sets during one question
 * are still there for the next. The helpers must be loaded before the script, whose top-level code
 * may already call them.
 */
#include "util/pac_evaluator.hpp"

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "support/error.hpp"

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
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below right. A host with only
    // IPv6 addresses therefore gives null, which isResolvable and isInNet test for.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (host == nullptr || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return nullptr;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    // The engine takes over the returned string, so it has to be a heap copy from GLib and not the
    // local buffer.
    return g_strdup(text);
}

// The address this machine would reach the world from, without sending anything.
char* my_ip_address(gpointer)
{
    // Connecting a datagram socket only makes the kernel choose a route and a source address,
    // which getsockname then reads back. If a step fails, for example because there is no route,
    // the loopback address stays the answer.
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

using ValueOwner = std::unique_ptr<JSCValue, decltype(&g_object_unref)>;

// A script's own text in the log stays short: it is whatever the script threw.
std::string limited(std::string text)
{
    // Counted in bytes: a text of 301 becomes 300 plus three dots. The cut can split a UTF-8
    // character, which reply replaces when it writes the line.
    constexpr std::size_t longest = 300;
    if (text.size() > longest) {
        text.resize(longest);
        text += "...";
    }
    return text;
}

// Owns the script context and the two native functions in it. A failed run leaves no exception
// behind, so the object stays usable for the next question.
class Evaluator {
public:
    Evaluator() : context_(jsc_context_new(), g_object_unref)
    {
        define("dnsResolve", G_CALLBACK(dns_resolve), 1);
        define("myIpAddress", G_CALLBACK(my_ip_address), 0);
    }

    // Runs `source` in the context; an exception is the script's failure.
    support::Result<ValueOwner> run(const std::string& source)
    {
        // Ownership is taken before the exception is looked at, so the value is released on both
        // ways out.
        ValueOwner value(jsc_context_evaluate(context_.get(), source.data(), static_cast<gssize>(source.size())),
                         g_object_unref);
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            // The text belongs to the exception, so it is copied before the context lets go of it.
            const std::string message = limited(jsc_exception_get_message(exception));
            // Without this, the next run would find the same exception and report a failure that
            // is not its own.
            jsc_context_clear_exception(context_.get());
            return support::fail("the proxy auto-configuration script failed: {}", message);
        }
        return value;
    }

    support::Result<std::string> answer(const std::string& url, const std::string& host)
    {
        // Both values are written as JSON strings, which escapes quotes and backslashes: a host
        // a"b becomes "a\"b" and stays one argument of the call.
        const std::string call =
            "FindProxyForURL(" + nlohmann::json(url).dump() + ", " + nlohmann::json(host).dump() + ")";
        auto value = run(call);
        if (!value) {
            return std::unexpected(value.error());
        }
        // Null, undefined or a number is a failure here; it is not turned into text such as
        // "undefined".
        if (!jsc_value_is_string(value->get())) {
            return support::fail("the proxy auto-configuration script gave no text for {}", host);
        }
        // The engine returns a copy that must go back through g_free, so it is moved into a
        // std::string first. A null result becomes an empty answer.
        char* text = jsc_value_to_string(value->get());
        std::string answer = text != nullptr ? text : "";
        g_free(text);
        return answer;
    }

private:
    // Makes a native function callable from scripts as a global. It knows two shapes, one text
    // parameter or none, and a count other than 1 registers none, so a helper with two parameters
    // needs a branch of its own.
    void define(const char* name, GCallback callback, guint parameters)
    {
        JSCValue* function = parameters == 1 ? jsc_value_new_function(context_.get(), name, callback, nullptr, nullptr,
                                                                      G_TYPE_STRING, 1, G_TYPE_STRING)
                                             : jsc_value_new_function(context_.get(), name, callback, nullptr, nullptr,
                                                                      G_TYPE_STRING, 0);
        // The context keeps its own reference to the function, so the local one is dropped right
        // after.
        jsc_context_set_value(context_.get(), name, function);
        g_object_unref(function);
    }

    std::unique_ptr<JSCContext, decltype(&g_object_unref)> context_;
};

// The address space mapped now, engine reservations included.
std::optional<std::uint64_t> mapped_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    // The first field of statm is the total mapped size in pages: 300 pages of 4096 bytes are
    // 1228800 bytes.
    if (!(statm >> pages)) {
        return std::nullopt;
    }
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void reply(std::ostream& out, const support::Result<std::string>& answer)
{
    const nlohmann::json line =
        answer ? nlohmann::json{{"answer", *answer}} : nlohmann::json{{"error", answer.error().message()}};
    // An indent of -1 keeps the object on one line, and line breaks inside the text are escaped,
    // so one reply is one line. The replace handler keeps dump from throwing on invalid UTF-8. The
    // flush matters because the other side waits for this line.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

} // namespace

int serve_pac_questions(std::istream& in, std::ostream& out)
{
    // A looping script still ends when the installer that should kill it is gone.
    const rlimit cpu{pac_evaluator_cpu_seconds, pac_evaluator_cpu_seconds + 1};
    // At 10 seconds the kernel sends SIGXCPU, which ends the process by default; at 11 it kills it
    // outright. Only processor time counts, so waiting for the next question uses up nothing.
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) {
        return 1;
    }
    // Interpreted code only: no pages that are both written and run, and less for a script to steer.
    jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
    // Created after the JIT option is set, because JavaScriptCore wants its options before any
    // other use of the engine.
    Evaluator evaluator;
    // A failure is sent as an error line in the place where the ready line would have come.
    if (auto helpers = evaluator.run(pac_helpers); !helpers) {
        reply(out, std::unexpected(helpers.error()));
        return 1;
    }
    // The engine reserves gigabytes of address space at start, never touched; the limit counts from
    // there, so what the script allocates is what it bounds.
    const auto mapped = mapped_bytes();
    // With 4 GiB mapped at this point, the limit is 4 GiB plus 256 MiB. If the size could not be
    // read, the sum is not used: the test below returns first.
    const rlimit memory{mapped.value_or(0) + pac_evaluator_memory_bytes,
                        mapped.value_or(0) + pac_evaluator_memory_bytes};
    if (!mapped || ::setrlimit(RLIMIT_AS, &memory) != 0) {
        return 1;
    }
    // Started: from here on the installer's time limit is the script's.
    out << nlohmann::json{{"ready", true}}.dump() << '\n' << std::flush;

    std::string line;
    // Input that ends before a script arrives is a normal end, unlike a malformed first line,
    // which returns 1.
    if (!std::getline(in, line)) {
        return 0;
    }
    // The last argument turns parse exceptions off; bad text gives a discarded value, which is no
    // object and fails the next test.
    const auto first = nlohmann::json::parse(line, nullptr, false);
    if (!first.is_object() || !first.contains("script") || !first["script"].is_string()) {
        return 1;
    }
    // A script whose own code fails answers every question with that failure.
    std::optional<support::Error> broken;
    // Only a failure is kept. What the script defined stays in the context for the calls that
    // answer makes.
    if (auto loaded = evaluator.run(first["script"].get<std::string>()); !loaded) {
        broken = loaded.error();
    }
    while (std::getline(in, line)) {
        const auto question = nlohmann::json::parse(line, nullptr, false);
        // Presence and type are checked before use, since reading a missing key of a const object
        // is undefined and get throws on a wrong type. A malformed question ends the process
        // without a reply.
        if (!question.is_object() || !question.contains("url") || !question["url"].is_string() ||
            !question.contains("host") || !question["host"].is_string()) {
            return 1;
        }
        if (broken) {
            reply(out, std::unexpected(*broken));
        } else {
            reply(out, evaluator.answer(question["url"].get<std::string>(), question["host"].get<std::string>()));
        }
    }
    return 0;
}

} // namespace util
