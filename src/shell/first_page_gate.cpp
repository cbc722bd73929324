/*
 * Keeps the newest refused address until the gate opens, which hands it out once and stays open.
 */
#include "shell/first_page_gate.hpp"

#include <utility>

namespace shell {

bool FirstPageGate::admit(std::string_view url)
{
    if (!open_) {
        waiting_ = std::string(url);
    }
    return open_;
}

std::optional<std::string> FirstPageGate::open()
{
    open_ = true;
    return std::exchange(waiting_, std::nullopt);
}

} // namespace shell
