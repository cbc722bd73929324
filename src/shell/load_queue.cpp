/*
 * Keeps one load going at a time: admit() starts or parks an address, and next() must follow each
 * load's end, or parked ones never start.
 */
#include "shell/load_queue.hpp"

#include <algorithm>

namespace shell {

bool LoadQueue::admit(std::string_view url)
{
    if (!loading_) {
        loading_ = true;
        return true;
    }
    if (waiting_.size() == capacity) {
        waiting_.pop_front();
    }
    waiting_.emplace_back(url);
    return false;
}

std::chrono::milliseconds LoadQueue::drain_bound(std::size_t outstanding)
{
    // The quotient is 12 s / 3 s = 4, so 2 outstanding give 6000 ms and 10 give 12000 ms.
    const auto capped = std::min<std::size_t>(outstanding, longest_drain / longest_wait);
    return std::chrono::milliseconds(longest_wait) * static_cast<long>(capped);
}

std::optional<std::string> LoadQueue::next()
{
    first_page_done_ = true;
    if (waiting_.empty()) {
        loading_ = false;
        return std::nullopt;
    }
    std::string url = std::move(waiting_.front());
    waiting_.pop_front();
    loading_ = true;
    return url;
}

} // namespace shell
