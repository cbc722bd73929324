// A fresh hidden folder that new content is unpacked into before it is renamed into place; it is
// removed with whatever it still holds when its owner goes, however the step ends.
// Any thread. Creating fails with the system's reason, or the disk-full message.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace util {

class StagingFolder {
public:
    // A new folder in `parent` named `prefix` followed by six random characters.
    [[nodiscard]] static support::Result<StagingFolder> create(const std::filesystem::path& parent,
                                                               const std::string& prefix);

    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

// Names of everything directly inside `folder`, in no particular order; unreadable is an error
// naming the folder and the system's reason.
[[nodiscard]] support::Result<std::vector<std::string>> names_in(const std::filesystem::path& folder);

// Whether anything is at `path`, a dangling symbolic link included; links are never followed.
[[nodiscard]] bool exists_at(const std::filesystem::path& path);

// Whether `path` is a folder itself, not a symbolic link to one.
[[nodiscard]] bool is_real_directory(const std::filesystem::path& path);

} // namespace util
