#include "download/written_prefix.hpp"

namespace download {

void WrittenPrefix::begin(std::filesystem::path file, const std::vector<RangeState>& ranges)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
        ranges_ = ranges;
        wake = wanted_ > 0 && length_locked() >= wanted_;
    }
    // What an earlier run left may already be all the reader waits for.
    if (wake) {
        changed_.notify_one();
    }
}

void WrittenPrefix::advance(std::size_t index, std::uint64_t next)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (index >= ranges_.size() || next <= ranges_[index].next) {
            return;
        }
        ranges_[index].next = next;
        wake = wanted_ > 0 && length_locked() >= wanted_;
    }
    // Only once the reader has enough to be worth its while, not on every chunk.
    if (wake) {
        changed_.notify_one();
    }
}

void WrittenPrefix::stray()
{
    std::lock_guard lock(mutex_);
    steady_ = false;
}

void WrittenPrefix::end(bool usable)
{
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        usable_ = usable;
    }
    changed_.notify_all();
}

WrittenPrefix::View WrittenPrefix::wait_for(std::uint64_t wanted)
{
    std::unique_lock lock(mutex_);
    wanted_ = wanted;
    changed_.wait(lock, [&] { return ended_ || length_locked() >= wanted; });
    wanted_ = 0;
    return {file_, length_locked(), ended_, usable_, steady_};
}

std::uint64_t WrittenPrefix::length_locked() const
{
    // Ranges follow each other; the prefix runs through every complete one into the first that is not.
    std::uint64_t length = 0;
    for (const RangeState& range : ranges_) {
        if (range.start != length) {
            break;
        }
        length = range.next;
        if (!range.complete()) {
            break;
        }
    }
    return length;
}

} // namespace download
