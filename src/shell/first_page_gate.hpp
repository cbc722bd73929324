// Holds back addresses asked for before a window's own first page has loaded: a navigation
// started while that load is still going could be dropped on a busy machine. The last address
// asked for wins. One per window; main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

class FirstPageGate {
public:
    // True when the address may be loaded now; otherwise it is kept, in place of any kept before.
    [[nodiscard]] bool admit(std::string_view url);
    // The first page has finished loading or failed: the kept address to load now, if any. Later
    // calls give nothing.
    [[nodiscard]] std::optional<std::string> open();
    // Whether the first page has finished loading or failed.
    [[nodiscard]] bool is_open() const { return open_; }

private:
    bool open_ = false;
    std::optional<std::string> waiting_;
};

} // namespace shell
