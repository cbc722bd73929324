// The one open file that every part of a download writes into, each chunk at its own offset.
// Any thread: parts write disjoint ranges with pwrite, which needs no lock. Failures are input/
// output errors that name the file; a full disk is told apart (support::disk_full_error) and
// refuses the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace download {

class TargetFile {
public:
    // Creates the file, or truncates it when it exists, for writing only.
    [[nodiscard]] static support::Result<std::shared_ptr<TargetFile>> create(const std::filesystem::path& path);
    // Opens an existing file for writing without touching what it holds, to fill in what is missing.
    [[nodiscard]] static support::Result<std::shared_ptr<TargetFile>> open_existing(const std::filesystem::path& path);

    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;
    ~TargetFile();

    // Writes all of `bytes` starting at `offset` from the start of the file. Once the file has been
    // refused, every write fails with the refusal.
    [[nodiscard]] support::Result<void> write_at(std::uint64_t offset, std::span<const char> bytes);

    // Puts what has been written so far on the disk, so a record of it survives a power cut.
    [[nodiscard]] support::Result<void> sync();

    // Marks the whole file as unusable (full disk, a server that sends more than the file holds or
    // changed it meanwhile); the first reason is kept and the other parts stop at their next write.
    void refuse(support::Error reason);
    [[nodiscard]] std::optional<support::Error> refusal() const;

    // Refuses the file because the server now has another version of it: what is on disk is of
    // no use, but the download may start over from nothing.
    void start_over(support::Error reason);
    [[nodiscard]] bool starting_over() const { return starting_over_.load(std::memory_order_acquire); }

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    TargetFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

    [[nodiscard]] static support::Result<std::shared_ptr<TargetFile>> open_with(const std::filesystem::path& path,
                                                                                int flags, const char* verb);

    [[nodiscard]] support::Error write_error(int error_number);

    int descriptor_;
    std::string path_;
    // Read on every write; the reason behind it only once it is set.
    std::atomic<bool> refused_ = false;
    std::atomic<bool> starting_over_ = false;
    mutable std::mutex refusal_mutex_;
    std::optional<support::Error> refusal_;
};

} // namespace download
