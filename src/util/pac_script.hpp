// Proxy auto-configuration scripts: FindProxyForURL(url, host) run with the standard helper
// functions (isPlainHostName, dnsDomainIs, shExpMatch, isInNet, dnsResolve, myIpAddress, ...).
// On Linux the script runs in a helper process beside the installer (pac-evaluator), with the JIT
// off and its memory and processor time bounded, started once and asked for every host; the
// helper is killed when it gives no answer in time. Any thread; one question at a time per script.
// Fails with what went wrong: a script that does not compile, throws, gives no text or takes too
// long, or a helper that is missing or was stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace util {

// The helper's file name, beside the installer's executable.
inline constexpr std::string_view pac_evaluator_name = "pac-evaluator";

class PacScript {
public:
    explicit PacScript(std::string script);
    PacScript(const PacScript&) = delete;
    PacScript& operator=(const PacScript&) = delete;
    // Ends the helper, whatever it is doing.
    ~PacScript();

    // The script's answer for `url`, e.g. "PROXY proxy.example:8080; DIRECT". The first question
    // starts the helper (given up to 10 s of its own) and runs the script's own code, which counts
    // against `limit` like the answer. A helper that runs past `limit` is killed, and every later
    // question fails at once: a script that hung once is not trusted with the processor again.
    [[nodiscard]] support::Result<std::string> answer(const std::string& url, const std::string& host,
                                                      std::chrono::milliseconds limit);

    // The process id of the helper while it runs, else 0; for tests that check it is gone.
    [[nodiscard]] int helper_process() const;

private:
    struct Helper;
    const std::string script_;
    std::unique_ptr<Helper> helper_;
};

// One question to a script of its own, the helper ended after it.
[[nodiscard]] support::Result<std::string> run_pac_script(const std::string& script, const std::string& url,
                                                          const std::string& host, std::chrono::milliseconds limit);

} // namespace util
