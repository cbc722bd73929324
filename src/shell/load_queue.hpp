// The addresses a window is asked to load, one at a time and in order: a load started while
// another is still going cancels it, and a tracking page cancelled before its request was sent is
// a phase the maker's tracking server never sees. The window's own first page loads first; every
// later address waits for the one before to finish, or for a few seconds at most, and the window
// ends on the last address. One per window; main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class LoadQueue {
public:
    // How long a load may hold up the ones after it before they go ahead anyway.
    static constexpr std::chrono::seconds longest_wait{3};
    // More waiting addresses than any run asks for; past it the oldest waiting one is dropped.
    static constexpr std::size_t capacity = 32;
    // However many addresses wait, quitting waits no longer than this for them: four phases, each
    // held up by a slow tracking server for longest_wait.
    static constexpr std::chrono::seconds longest_drain{4 * longest_wait};

    // How long quitting may wait for `outstanding` addresses to go out: each one may hold up the
    // next for longest_wait, and none goes out faster than that in the worst case.
    [[nodiscard]] static std::chrono::milliseconds drain_bound(std::size_t outstanding);

    // True when the address may be loaded now (nothing is loading); otherwise it waits its turn.
    [[nodiscard]] bool admit(std::string_view url);
    // The load in progress has finished, failed or waited longest_wait: the next address to load
    // now, if any is waiting; otherwise the window is idle.
    [[nodiscard]] std::optional<std::string> next();
    // Whether the window's own first page has finished loading (or failed) at least once.
    [[nodiscard]] bool first_page_done() const { return first_page_done_; }
    // The addresses not yet done: the one loading and those waiting. A quitting process that ends
    // before this is zero loses the phases they carry.
    [[nodiscard]] std::size_t outstanding() const { return waiting_.size() + (loading_ ? 1 : 0); }

private:
    bool loading_ = true; // the own first page loads from the start
    bool first_page_done_ = false;
    std::deque<std::string> waiting_;
};

} // namespace shell
