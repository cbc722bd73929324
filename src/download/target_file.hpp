// The one open file that every part of a download writes into, each chunk at its own offset.
// Any thread: a lock keeps the writes of different parts apart. Failures are input/output errors
// that name the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "support/error.hpp"

namespace download {

class TargetFile {
public:
    // Creates the file, or truncates it when it exists, for writing only.
    [[nodiscard]] static support::Result<std::shared_ptr<TargetFile>> create(const std::filesystem::path& path);

    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;
    ~TargetFile();

    // Writes all of `bytes` starting at `offset` from the start of the file.
    [[nodiscard]] support::Result<void> write_at(std::uint64_t offset, std::span<const char> bytes);

private:
    TargetFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

    std::mutex mutex_;
    int descriptor_;
    std::string path_;
};

} // namespace download
