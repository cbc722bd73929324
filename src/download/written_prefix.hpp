// How much of a file being downloaded is written without a gap from its first byte, so that a
// reader (the digest check) can follow the download instead of waiting for its last byte.
// Any thread: the parts advance it, one reader waits on it. No failures: a byte written outside
// its part's range makes what was read unreliable, and the reader learns so at the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "download/resume_state.hpp"

namespace download {

class WrittenPrefix {
public:
    // What a reader may take: the first `length` bytes of `file` are written for good.
    struct View {
        std::filesystem::path file;
        std::uint64_t length = 0;
        bool ended = false;  // no part writes any more
        bool usable = false; // ended with the file handed to the caller; else it is of no use
        bool steady = true;  // no byte counted in `length` can have changed since it was counted
    };

    // The file and its ranges, each with what is on disk already; download_file calls it once.
    void begin(std::filesystem::path file, const std::vector<RangeState>& ranges);
    // Part `index` has written every byte of its range below `next`.
    void advance(std::size_t index, std::uint64_t next);
    // A part wrote outside its own range, where another part may write the same bytes again.
    void stray();
    // No part writes any more; `usable`: the caller gets the file.
    void end(bool usable);

    // Waits until the first `wanted` bytes are written or the download has ended.
    [[nodiscard]] View wait_for(std::uint64_t wanted);

private:
    [[nodiscard]] std::uint64_t length_locked() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::filesystem::path file_;
    std::vector<RangeState> ranges_;
    std::uint64_t wanted_ = 0; // 0: nobody waits
    bool ended_ = false;
    bool usable_ = false;
    bool steady_ = true;
};

} // namespace download
