#include "util/sudo.hpp"

#include <fmt/ranges.h>

#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text_encoding.hpp"
#include "util/log_target.hpp"
#include "util/system_helpers.hpp"

namespace util {

support::Result<std::string> execute_command_with_gui_sudo(const std::string& command,
                                                           const std::vector<std::string>& arguments)
{
    const std::string statement =
        fmt::format("do shell script \"{} {}\" with administrator privileges", command, fmt::join(arguments, " "));
    support::log::get(log_target)->info("sudo command : {}", fmt::format("osascript -e '{}'", statement));

    // osascript gets the statement as its own argument rather than through `sh -c`, so no shell
    // quoting stands between the two and a single quote in a path needs no special form.
    const auto osascript = system_helper("osascript");
    if (!osascript) {
        return std::unexpected(osascript.error());
    }
    return command_outcome(support::run_process(osascript->string(), {"-e", statement}));
}

support::Result<std::string> command_outcome(const support::Result<support::ProcessOutput>& run)
{
    if (!run) {
        return support::fail("Failed to execute command: {}", run.error().message());
    }
    if (run->exit_code == 0) {
        return support::utf8_decode_without_bom(run->standard_output);
    }
    return support::fail(support::utf8_decode_without_bom(run->standard_error));
}

std::string quote_for_gui_sudo(std::string_view text)
{
    // Each special character becomes backslash + character for the shell; the AppleScript string
    // then needs that backslash, and a double quote, escaped once more.
    std::string quoted = "\\\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\\\\\"";
                break;
            case '\\':
                quoted += "\\\\\\\\";
                break;
            case '$':
            case '`':
                quoted += "\\\\";
                quoted.push_back(c);
                break;
            default:
                quoted.push_back(c);
        }
    }
    quoted += "\\\"";
    return quoted;
}

} // namespace util
