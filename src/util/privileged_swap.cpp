#include "util/privileged_swap.hpp"

#include "util/sudo.hpp"

namespace util {

const std::string& privileged_swap_script()
{
    // One line, so it reads the same in the log and inside an AppleScript string. `made` and
    // `moved` say what a failure has to undo; the old bundle goes only once the new one is in place.
    static const std::string script =
        "new=$1; target=$2; aside=$3; copy=$4; made=; moved=; "
        "fail() { echo \"$1\" >&2; "
        "if [ -n \"$moved\" ]; then mv -- \"$aside\" \"$target\"; fi; "
        "if [ -n \"$made\" ]; then rm -rf -- \"$copy\"; fi; exit 1; }; "
        "if [ -n \"$copy\" ]; then "
        "mkdir -m 700 -- \"$copy\" || fail \"cannot create $copy\"; made=1; "
        "cp -pPR -- \"$new\" \"$copy/\" || fail \"cannot copy $new to $copy\"; "
        "new=$copy/${new##*/}; fi; "
        "if [ -e \"$target\" ] || [ -L \"$target\" ]; then "
        "mv -- \"$target\" \"$aside\" || fail \"cannot move $target aside\"; moved=1; fi; "
        "mv -- \"$new\" \"$target\" || fail \"cannot move the new bundle to $target\"; "
        "rm -rf -- \"$aside\"; "
        "if [ -n \"$made\" ]; then rm -rf -- \"$copy\"; fi; exit 0";
    return script;
}

std::vector<std::string> privileged_swap_arguments(const PrivilegedSwap& swap)
{
    return {swap.staged.string(), swap.target.string(), swap.aside.string(),
            swap.copy ? swap.copy->string() : std::string()};
}

support::Result<std::string> swap_with_gui_sudo(const PrivilegedSwap& swap)
{
    // `sh -c <script> sh <paths>`: the privileged shell sees each quoted text as one literal word.
    std::vector<std::string> arguments{"-c", quote_for_gui_sudo(privileged_swap_script()), "sh"};
    for (const auto& argument : privileged_swap_arguments(swap)) {
        arguments.push_back(quote_for_gui_sudo(argument));
    }
    return execute_command_with_gui_sudo("/bin/sh", arguments);
}

} // namespace util
