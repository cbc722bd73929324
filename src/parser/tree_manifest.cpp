#include "parser/tree_manifest.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parser {

namespace {

using support::fail;
using support::Result;

constexpr int format_version = 1;

std::string_view type_name(TreeEntry::Type type)
{
    switch (type) {
        case TreeEntry::Type::Directory:
            return "directory";
        case TreeEntry::Type::File:
            return "file";
        case TreeEntry::Type::Symlink:
            return "symlink";
    }
    return "file";
}

bool is_hex_sha256(const std::string& text)
{
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Segments of a relative path, or nothing when it could leave the bundle or name it twice.
bool safe_relative(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Whether a link at `path` holding `target` points inside the bundle: relative, and never above it.
bool stays_inside(std::string_view path, std::string_view target)
{
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // The link's own folder is its starting depth.
    auto depth = static_cast<long>(std::ranges::count(path, '/'));
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view segment = target.substr(start, end - start);
        if (segment == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

template <typename T>
Result<T> field(const nlohmann::json& object, const char* key, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        return fail("{}: missing `{}`", where, key);
    }
    try {
        return found->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fail("{}: `{}` has the wrong type", where, key);
    }
}

} // namespace

Result<TreeManifest> parse_tree_manifest(std::string_view text)
{
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return fail("the tree manifest is not a JSON object");
    }
    const auto version = field<int>(document, "format", "the tree manifest");
    if (!version) {
        return std::unexpected(version.error());
    }
    if (*version != format_version) {
        return fail("the tree manifest has format {}; this installer reads {}", *version, format_version);
    }
    TreeManifest manifest;
    auto objects = field<std::string>(document, "objects", "the tree manifest");
    if (!objects) {
        return std::unexpected(objects.error());
    }
    manifest.objects = std::move(*objects);
    const auto entries = document.find("entries");
    if (entries == document.end() || !entries->is_array()) {
        return fail("the tree manifest has no list of `entries`");
    }
    std::set<std::string, std::less<>> directories;
    std::set<std::string, std::less<>> seen;
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const auto& item = (*entries)[index];
        const std::string where = fmt::format("entries[{}]", index);
        if (!item.is_object()) {
            return fail("{}: not an object", where);
        }
        TreeEntry entry;
        auto path = field<std::string>(item, "path", where);
        auto type = field<std::string>(item, "type", where);
        if (!path || !type) {
            return std::unexpected(!path ? path.error() : type.error());
        }
        entry.path = std::move(*path);
        if (!safe_relative(entry.path)) {
            return fail("{}: the path \"{}\" is not a plain path inside the bundle", where, entry.path);
        }
        if (!seen.insert(entry.path).second) {
            return fail("{}: \"{}\" is listed twice", where, entry.path);
        }
        const auto slash = entry.path.rfind('/');
        if (slash != std::string::npos && !directories.contains(std::string_view(entry.path).substr(0, slash))) {
            return fail("{}: the folder of \"{}\" is not listed before it", where, entry.path);
        }
        if (*type == "symlink") {
            entry.type = TreeEntry::Type::Symlink;
            auto target = field<std::string>(item, "target", where);
            if (!target) {
                return std::unexpected(target.error());
            }
            entry.target = std::move(*target);
            if (!stays_inside(entry.path, entry.target)) {
                return fail("{}: the link \"{}\" points outside the bundle", where, entry.path);
            }
            manifest.entries.push_back(std::move(entry));
            continue;
        }
        auto mode = field<std::uint32_t>(item, "mode", where);
        if (!mode) {
            return std::unexpected(mode.error());
        }
        if (*mode > 07777) {
            return fail("{}: the mode {:o} is more than permission bits", where, *mode);
        }
        entry.mode = *mode;
        if (*type == "directory") {
            entry.type = TreeEntry::Type::Directory;
            directories.insert(entry.path);
        } else if (*type == "file") {
            entry.type = TreeEntry::Type::File;
            auto size = field<std::uint64_t>(item, "size", where);
            auto sha256 = field<std::string>(item, "sha256", where);
            auto stored = field<std::uint64_t>(item, "stored", where);
            if (!size || !sha256 || !stored) {
                return std::unexpected(!size ? size.error() : !sha256 ? sha256.error() : stored.error());
            }
            if (!is_hex_sha256(*sha256)) {
                return fail("{}: `sha256` is not 64 lower-case hexadecimal digits", where);
            }
            entry.size = *size;
            entry.sha256 = std::move(*sha256);
            entry.stored = *stored;
        } else {
            return fail("{}: unknown type \"{}\"", where, *type);
        }
        manifest.entries.push_back(std::move(entry));
    }
    return manifest;
}

std::string write_tree_manifest(const TreeManifest& manifest)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const TreeEntry& entry : manifest.entries) {
        nlohmann::json item{{"path", entry.path}, {"type", type_name(entry.type)}};
        if (entry.type == TreeEntry::Type::Symlink) {
            item["target"] = entry.target;
        } else {
            item["mode"] = entry.mode;
        }
        if (entry.type == TreeEntry::Type::File) {
            item["size"] = entry.size;
            item["sha256"] = entry.sha256;
            item["stored"] = entry.stored;
        }
        entries.push_back(std::move(item));
    }
    const nlohmann::json document{{"format", format_version}, {"objects", manifest.objects}, {"entries", entries}};
    return document.dump() + "\n";
}

} // namespace parser
