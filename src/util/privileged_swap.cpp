#include "util/privileged_swap.hpp"

#include "util/sudo.hpp"

namespace util {

const std::string& privileged_swap_script()
{
    // One line, so it reads the same in the log and inside an AppleScript string. `made` and
    // `moved` say what a failure has to undo; the old bundle goes only once the new one is in place.
    // What is swapped in is root's own copy, checked and given its owner there, so nothing the user
    // can write between the checks and the swap ever reaches the applications folder. `mv` onto a
    // folder moves into it, so `place` takes back a bundle that went into one appearing meanwhile.
    static const std::string script =
        "new=$1; target=$2; aside=$3; copy=$4; owner=$5; group=$6; made=; moved=; "
        "free() { ! [ -e \"$target\" ] && ! [ -L \"$target\" ]; }; "
        "place() { free || return 1; mv -- \"$1\" \"$target\" || return 1; "
        "if [ -e \"$target/${1##*/}\" ] || [ -L \"$target/${1##*/}\" ]; then "
        "mv -- \"$target/${1##*/}\" \"$1\"; return 1; fi; }; "
        "fail() { echo \"$1\" >&2; "
        "if [ -n \"$moved\" ]; then place \"$aside\" || echo \"$aside kept: $target is taken\" >&2; fi; "
        "if [ -n \"$made\" ]; then rm -rf -- \"$copy\"; fi; exit 1; }; "
        "if [ -z \"$copy\" ]; then "
        "if ! free; then fail \"$target exists; $new stays where it is\"; fi; "
        "place \"$new\" || fail \"cannot move $new back to $target\"; exit 0; fi; "
        "mkdir -m 700 -- \"$copy\" || fail \"cannot create $copy\"; made=1; "
        "cp -PR -- \"$new\" \"$copy/\" || fail \"cannot copy $new to $copy\"; "
        "new=$copy/${new##*/}; "
        "if [ -L \"$new\" ] || [ ! -d \"$new\" ] || [ -L \"$new/Contents\" ] || [ ! -d \"$new/Contents\" ]; then "
        "fail \"$new is not a bundle with a Contents folder\"; fi; "
        "chown -R -h -- \"$owner:$group\" \"$new\" || fail \"cannot give $new the owner $owner:$group\"; "
        "chmod -R go-w -- \"$new\" || fail \"cannot take the write rights of others from $new\"; "
        "if [ -e \"$target\" ] || [ -L \"$target\" ]; then "
        "mv -- \"$target\" \"$aside\" || fail \"cannot move $target aside\"; moved=1; fi; "
        "place \"$new\" || fail \"cannot move the new bundle to $target\"; "
        "rm -rf -- \"$aside\"; rm -rf -- \"$copy\"; exit 0";
    return script;
}

std::vector<std::string> privileged_swap_arguments(const PrivilegedSwap& swap)
{
    return {swap.staged.string(),       swap.target.string(),
            swap.aside.string(),        swap.copy ? swap.copy->string() : std::string(),
            std::to_string(swap.owner), std::to_string(swap.group)};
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
