// The record kept beside a partly downloaded file so a later run can fill in only what is missing:
// the URL, the server's validator, the size, and per range how far its bytes are safely on disk.
// Any thread; ResumeLog is shared by the parts of one download. A record that cannot be read is no
// record; writing it fails only when the disk is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/target_file.hpp"
#include "support/error.hpp"

namespace download {

struct RangeState {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t next = 0; // every byte from start up to here is on disk

    [[nodiscard]] bool complete() const { return next > end; }

    friend bool operator==(const RangeState&, const RangeState&) = default;
};

struct ResumeState {
    std::string url;
    std::string validator; // the ETag or Last-Modified the server gave with the size
    std::uint64_t size = 0;
    std::vector<RangeState> ranges;

    [[nodiscard]] std::uint64_t bytes_on_disk() const;

    friend bool operator==(const ResumeState&, const ResumeState&) = default;
};

// Hidden beside the file; the names the cache gives its files never start with ".", so this one
// is never another download's file.
[[nodiscard]] std::filesystem::path resume_state_path(const std::filesystem::path& target);

[[nodiscard]] std::optional<ResumeState> read_resume_state(const std::filesystem::path& path);

// Replaces the record whole (temporary file, sync, rename), so a crash leaves the old one or the new.
[[nodiscard]] support::Result<void> write_resume_state(const std::filesystem::path& path, const ResumeState& state);

// Gone for good before the file it describes is truncated, so it never claims bytes that are not there.
void remove_resume_state(const std::filesystem::path& path);

// Follows the parts of one download and rewrites the record every `interval` bytes, but no more
// often than once a `period`: the data is synced first, then the claim, so a claim never runs
// ahead of the disk. The periodic records are written on a thread of their own, so a part never
// waits for the disk (a sync holds for as long as the disk takes to write what the parts wrote
// meanwhile); a full disk found there refuses the file.
class ResumeLog {
public:
    ResumeLog(std::filesystem::path path, ResumeState state, std::shared_ptr<TargetFile> file, std::uint64_t interval,
              std::chrono::milliseconds period = {});
    ResumeLog(const ResumeLog&) = delete;
    ResumeLog& operator=(const ResumeLog&) = delete;
    ~ResumeLog();

    // Part `index` has written every byte of its range below `next`. Fails with what the record
    // writer found since the last call.
    [[nodiscard]] support::Result<void> advance(std::size_t index, std::uint64_t next);
    // Writes the record now, waiting for one the record writer may be writing.
    [[nodiscard]] support::Result<void> checkpoint();
    // Writes the record that is due, if any, and no more in the background, so the record can be
    // removed or written for the last time without one coming after.
    void stop();
    // For a file that is complete: no record is written any more, and none is waited for; a sync
    // under way ends in the background. The record may then be removed at once.
    void abandon();
    [[nodiscard]] ResumeState state() const;

private:
    struct Shared;
    [[nodiscard]] static support::Result<void> write(Shared& shared);
    static void record_when_due(Shared& shared);

    std::shared_ptr<Shared> shared_;
    std::thread writer_; // started with the first record due
};

} // namespace download
