// A folder tree as text, one line per entry (path, kind, mode, and a file's bytes or a link's
// target), sorted: two equal snapshots mean the tree was left byte for byte as it was. Header-only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace test_files {

[[nodiscard]] inline std::string tree_snapshot(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    if (!fs::exists(fs::symlink_status(root))) {
        return "(nothing)\n";
    }
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry) {
        const auto status = entry->symlink_status();
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777U;
        const std::string path = fs::relative(entry->path(), root).string();
        if (fs::is_symlink(status)) {
            lines.push_back(fmt::format("{} link -> {}", path, fs::read_symlink(entry->path()).string()));
        } else if (fs::is_directory(status)) {
            lines.push_back(fmt::format("{} folder {:o}", path, mode));
        } else {
            std::ifstream in(entry->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            lines.push_back(fmt::format("{} file {:o} [{}]", path, mode, bytes));
        }
    }
    std::ranges::sort(lines);
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

} // namespace test_files
