/*
 * Flattens CFNetwork's proxy list into plain Proxy values and runs the auto-configuration scripts
 * it meets on the way. read() walks the entries; a script given by URL is started there, one given
 * by text through run_script, and both then wait in wait_for_script. That function turns the
 * calling thread's run loop until on_result has filled the Outcome, and hands the answer to read()
 * again with a limit of zero. The zero limit stops the mutual recursion after one level.
 */
#include "util/cf_proxies_macos.hpp"

#include <optional>

#include <fmt/format.h>

#include "util/cf_values_macos.hpp"

namespace util::cf_proxies {
namespace {

using cf::text_of;

// 0, the kind's default, for a port that is missing or out of range.
int port_of(CFTypeRef object)
{
    const int number = cf::int_of(object).value_or(0);
    return number < 0 || number > 65535 ? 0 : number;
}

bool is(CFTypeRef type, CFStringRef kind)
{
    // CFEqual must not be given a null, so an entry without a type matches no kind.
    return type != nullptr && CFEqual(type, kind);
}

// What the script's run hands back to the thread that waits for it.
struct Outcome {
    // Kept apart from `failed` so that a script that did not answer in time is told from one that
    // answered with an error.
    bool done = false;
    CFArrayRef proxies = nullptr; // retained
    bool failed = false;
};

// Called from inside CFRunLoopRunInMode on the thread that waits, so Outcome needs no lock.
void on_result(void* client, CFArrayRef proxies, CFErrorRef error)
{
    auto* outcome = static_cast<Outcome*>(client);
    outcome->done = true;
    if (error != nullptr || proxies == nullptr) {
        outcome->failed = true;
    } else {
        // The array is lent for the duration of the callback; the retain keeps it until
        // wait_for_script has read and released it.
        outcome->proxies = static_cast<CFArrayRef>(CFRetain(proxies));
    }
    // Ends the current run of the loop at once, so the waiting side need not sit out its limit.
    CFRunLoopStop(CFRunLoopGetCurrent());
}

// Runs the source CFNetwork made for a script until it answers or the limit passes, in a mode of
// its own so that nothing else of this thread's run loop runs meanwhile.
support::Result<std::vector<Proxy>> wait_for_script(CFRunLoopSourceRef source, Outcome& outcome, CFURLRef target,
                                                    std::chrono::milliseconds limit, const std::string& what)
{
    const CFStringRef mode = CFStringCreateWithCString(nullptr, "online-installer.proxy-script", kCFStringEncodingUTF8);
    if (mode == nullptr) {
        // The source belongs to this function from the call on, so the early exit has to give it
        // up as well.
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
        return support::fail("cannot run {}", what);
    }
    const CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, mode);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome.done) {
        // Worked out anew in each round because the run returns after any one source was handled,
        // perhaps before the answer. With a limit of 5000 ms and 1200 ms gone, the next run gets
        // 3.8 seconds.
        const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        const CFRunLoopRunResult result = CFRunLoopRunInMode(mode, left, true);
        // A finished run means that the mode has no source left; going on would spin until the
        // deadline. Whether an answer came is decided afterwards by `done` alone.
        if (result == kCFRunLoopRunTimedOut || result == kCFRunLoopRunFinished) {
            break;
        }
    }
    CFRunLoopRemoveSource(loop, source, mode);
    // Outcome lives on the caller's stack. Once invalidated, the source cannot fire again and
    // write into it after this function has returned.
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    CFRelease(mode);
    if (!outcome.done) {
        return support::fail("{} gave no answer within {} ms", what, limit.count());
    }
    if (outcome.failed) {
        return support::fail("{} could not be fetched or run", what);
    }
    // The script's own answer names no further script.
    auto proxies = read(outcome.proxies, target, std::chrono::milliseconds(0));
    // The proxies were copied into plain strings and numbers, so the array is no longer needed,
    // whether reading it succeeded or not.
    CFRelease(outcome.proxies);
    return proxies;
}

} // namespace

CFURLRef make_url(const std::string& url)
{
    return CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(url.data()), static_cast<CFIndex>(url.size()),
                                kCFStringEncodingUTF8, nullptr);
}

support::Result<std::vector<Proxy>> read(CFArrayRef proxies, CFURLRef target, std::chrono::milliseconds limit)
{
    std::vector<Proxy> found;
    for (CFIndex index = 0; index < CFArrayGetCount(proxies); ++index) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(proxies, index));
        if (entry == nullptr) {
            continue;
        }
        const CFTypeRef type = CFDictionaryGetValue(entry, kCFProxyTypeKey);
        if (is(type, kCFProxyTypeNone)) {
            // A default Proxy is a direct connection; it keeps its place because the order of the
            // list is the order of preference.
            found.push_back({});
            continue;
        }
        if (is(type, kCFProxyTypeAutoConfigurationURL) || is(type, kCFProxyTypeAutoConfigurationJavaScript)) {
            // With no time allowed, script entries are passed over instead of run, which is what
            // wait_for_script counts on.
            if (limit.count() <= 0) {
                continue;
            }
            std::optional<std::vector<Proxy>> answer;
            if (is(type, kCFProxyTypeAutoConfigurationURL)) {
                const auto script = static_cast<CFURLRef>(CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey));
                if (script == nullptr) {
                    continue;
                }
                Outcome outcome;
                // The null callbacks leave the Outcome's lifetime to this block; CFNetwork gets
                // just the bare pointer.
                CFStreamClientContext context{0, &outcome, nullptr, nullptr, nullptr};
                auto ran = wait_for_script(
                    CFNetworkExecuteProxyAutoConfigurationURL(script, target, on_result, &context), outcome, target,
                    limit, "the proxy auto-configuration script of the system's settings");
                if (!ran) {
                    // A script that fails makes the whole read fail, even when usable entries
                    // stand before or after it.
                    return ran;
                }
                answer = std::move(*ran);
            } else {
                const auto text = text_of(CFDictionaryGetValue(entry, kCFProxyAutoConfigurationJavaScriptKey));
                if (!text) {
                    continue;
                }
                auto ran = run_script(*text, target, limit);
                if (!ran) {
                    return ran;
                }
                answer = std::move(*ran);
            }
            found.insert(found.end(), answer->begin(), answer->end());
            continue;
        }
        // The HTTPS type stands for a proxy used for https URLs, which is itself spoken to over
        // HTTP, so both types become Kind::http.
        const bool http = is(type, kCFProxyTypeHTTP) || is(type, kCFProxyTypeHTTPS);
        if (!http && !is(type, kCFProxyTypeSOCKS)) {
            continue;
        }
        auto host = text_of(CFDictionaryGetValue(entry, kCFProxyHostNameKey));
        if (!host || host->empty()) {
            continue;
        }
        // A colon in a bare host means an IPv6 address, so "::1" becomes "[::1]" and a port can
        // follow it unambiguously.
        if (host->find(':') != std::string::npos && host->front() != '[') {
            host = "[" + *host + "]";
        }
        found.push_back({http ? Proxy::Kind::http : Proxy::Kind::socks, std::move(*host),
                         port_of(CFDictionaryGetValue(entry, kCFProxyPortNumberKey))});
    }
    return found;
}

support::Result<std::vector<Proxy>> run_script(const std::string& script, CFURLRef target,
                                               std::chrono::milliseconds limit)
{
    const CFStringRef text = CFStringCreateWithCString(nullptr, script.c_str(), kCFStringEncodingUTF8);
    if (text == nullptr) {
        return support::fail("the proxy auto-configuration script is not UTF-8 text");
    }
    Outcome outcome;
    CFStreamClientContext context{0, &outcome, nullptr, nullptr, nullptr};
    const CFRunLoopSourceRef source = CFNetworkExecuteProxyAutoConfigurationScript(text, target, on_result, &context);
    CFRelease(text);
    return wait_for_script(source, outcome, target, limit, "the proxy auto-configuration script");
}

} // namespace util::cf_proxies
