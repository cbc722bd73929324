/*
 * Turns the JSON text of a bundle's tree manifest into checked structures and back, and derives
 * the zstd window from content sizes. Parsing reads the packs first, because the slots of objects
 * and patches are checked against them, then takes the entries in order, so that a parent is known
 * before its children. Links are checked twice: by their text alone as they are read, and once
 * more through the other links when the whole list is known. The first broken rule ends the parse
 * with an error that names the place.
 */
#include "parser/tree_manifest.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parser {

namespace {

using support::fail;
using support::Result;

// The reader accepts exactly this number, so raising it makes new manifests unreadable to
// installers built with the old one.
constexpr int format_version = 1;

// These words are the ones parse_tree_manifest compares `type` with, so the two must change
// together.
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
    // Upper case is refused, so one digest has one spelling and equal digests are equal strings.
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
    // For "a/b" the segments start at 0 and 2, and the next start, 4, is past the size 3 and ends
    // the loop. In "a//b" the segment at 2 is empty and is refused. The min turns "no further
    // slash" into the end of the path.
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
        // Only the text is counted here; walk_inside follows the links. A link at "a/b/link"
        // starts at depth 2: the target "../../c" goes 1, 0, 1 and passes, while "../../../c"
        // reaches -1 and fails. The test comes at each step, so a target that leaves and comes
        // back is refused too.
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

using Listed = std::map<std::string, const TreeEntry*, std::less<>>;

// Walks `target` from the folder `at` as the system would in the rebuilt bundle, through the
// manifest's own links: a chain of links that each stay inside can still lead out together.
// False when a step leaves the bundle or the links go round.
bool walk_inside(const Listed& listed, std::vector<std::string>& at, std::string_view target, int& hops)
{
    // `at` is both input and result: it starts as the folder the target is read from and ends as
    // the place reached, from which the calling walk goes on with its own remaining segments.
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view segment = target.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            // An empty `at` is the bundle's root, so one more ".." would leave it. Say "a/b/up"
            // holds "../.." and "link" holds "a/b/up/../x". Each passes stays_inside, but
            // following "up" leads to the root, and the ".." after it fails here.
            if (at.empty()) {
                return false;
            }
            at.pop_back();
            continue;
        }
        at.emplace_back(segment);
        std::string joined;
        for (const std::string& part : at) {
            joined += (joined.empty() ? "" : "/") + part;
        }
        // A name that is not listed, or is not a link, is walked as an ordinary folder; whether
        // the target exists is not checked.
        const auto found = listed.find(joined);
        if (found != listed.end() && found->second->type == TreeEntry::Type::Symlink) {
            // A link's target is read from the folder that holds the link, so the link's own name
            // comes off before the target is walked.
            at.pop_back();
            // `hops` is shared by the whole recursion, so it counts the links followed in one walk
            // and not the nesting. Starting from 40, the 40th link brings it to 0 and is still
            // followed; the 41st makes it -1 and fails. This ends a loop such as "a" to "b" to
            // "a", and it bounds the recursion depth.
            if (--hops < 0 || !walk_inside(listed, at, found->second->target, hops)) {
                return false;
            }
        }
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
    // get throws when the JSON value is of another kind; catching it here gives the caller an
    // error with the place and the key instead of an exception.
    try {
        return found->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fail("{}: `{}` has the wrong type", where, key);
    }
}

// The optional place of an object or patch in a pack: both keys or neither, inside a listed pack.
Result<std::optional<PackSlot>> pack_slot(const nlohmann::json& item, const std::vector<TreePack>& packs,
                                          std::uint64_t stored, const std::string& where)
{
    if (!item.contains("pack") && !item.contains("offset")) {
        return std::nullopt;
    }
    // When just one of the two keys is present, reading the other fails as missing, which enforces
    // "both or neither".
    auto pack = field<std::size_t>(item, "pack", where);
    auto offset = field<std::uint64_t>(item, "offset", where);
    if (!pack || !offset) {
        return std::unexpected(!pack ? pack.error() : offset.error());
    }
    if (*pack >= packs.size()) {
        return fail("{}: `pack` {} is not one of the {} packs", where, *pack, packs.size());
    }
    // Subtracting avoids offset + stored, which could wrap round for huge values, and the first
    // test keeps the subtraction from going below 0. In a pack of 100 bytes at offset 90, 10
    // stored bytes fit and 11 are refused.
    if (*offset > packs[*pack].size || stored > packs[*pack].size - *offset) {
        return fail("{}: its {} bytes at {} lie outside the pack", where, stored, *offset);
    }
    return PackSlot{*pack, *offset};
}

Result<std::vector<TreePack>> read_packs(const nlohmann::json& document)
{
    std::vector<TreePack> packs;
    const auto listed = document.find("packs");
    // A manifest without packs is valid; a slot in its entries is then refused, as no index is
    // below 0 packs.
    if (listed == document.end()) {
        return packs;
    }
    if (!listed->is_array()) {
        return fail("the tree manifest's `packs` is not a list");
    }
    for (std::size_t index = 0; index < listed->size(); ++index) {
        const std::string where = fmt::format("packs[{}]", index);
        if (!(*listed)[index].is_object()) {
            return fail("{}: not an object", where);
        }
        auto name = field<std::string>((*listed)[index], "name", where);
        auto size = field<std::uint64_t>((*listed)[index], "size", where);
        if (!name || !size) {
            return std::unexpected(!name ? name.error() : size.error());
        }
        packs.push_back({std::move(*name), *size});
    }
    return packs;
}

Result<std::vector<TreePatch>> read_patches(const nlohmann::json& item, const std::vector<TreePack>& packs,
                                            const std::string& where)
{
    std::vector<TreePatch> patches;
    const auto listed = item.find("patches");
    if (listed == item.end()) {
        return patches;
    }
    if (!listed->is_array()) {
        return fail("{}: `patches` is not a list", where);
    }
    for (std::size_t index = 0; index < listed->size(); ++index) {
        const std::string at = fmt::format("{}.patches[{}]", where, index);
        const auto& patch = (*listed)[index];
        if (!patch.is_object()) {
            return fail("{}: not an object", at);
        }
        auto from = field<std::string>(patch, "from", at);
        auto from_size = field<std::uint64_t>(patch, "fromSize", at);
        auto stored = field<std::uint64_t>(patch, "stored", at);
        if (!from || !from_size || !stored) {
            return std::unexpected(!from ? from.error() : !from_size ? from_size.error() : stored.error());
        }
        if (!is_hex_sha256(*from)) {
            return fail("{}: `from` is not 64 lower-case hexadecimal digits", at);
        }
        // The patch's own stored size is what must fit in the pack, not the size of the content it
        // rebuilds.
        auto packed = pack_slot(patch, packs, *stored, at);
        if (!packed) {
            return std::unexpected(packed.error());
        }
        patches.push_back({std::move(*from), *from_size, *stored, *packed});
    }
    return patches;
}

} // namespace

int window_log_for(std::uint64_t reference, std::uint64_t size)
{
    // zstd's own bounds: 1 KiB at least, 2 GiB at most on every platform we build for.
    constexpr int least = 10;
    constexpr int most = 31;
    const std::uint64_t span = reference + size;
    // The result is the smallest power of two that covers the reference and the content together.
    // A reference of 3000 bytes and a size of 1500 span 4500: 4096 is too small, so the log is 13,
    // for 8192. A span of 1024 or less gives 10, and one above 2 GiB stays at 31.
    int log = least;
    while (log < most && (std::uint64_t{1} << log) < span) {
        ++log;
    }
    return log;
}

Result<TreeManifest> parse_tree_manifest(std::string_view text)
{
    // With the last argument false, malformed text gives a discarded value instead of an
    // exception, so it must be tested before use.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return fail("the tree manifest is not a JSON object");
    }
    const auto version = field<int>(document, "format", "the tree manifest");
    if (!version) {
        return std::unexpected(version.error());
    }
    // The version is judged before the other keys are read, so another format is reported as such
    // and not as a missing key.
    if (*version != format_version) {
        return fail("the tree manifest has format {}; this installer reads {}", *version, format_version);
    }
    TreeManifest manifest;
    auto objects = field<std::string>(document, "objects", "the tree manifest");
    if (!objects) {
        return std::unexpected(objects.error());
    }
    manifest.objects = std::move(*objects);
    if (document.contains("patches")) {
        auto patches = field<std::string>(document, "patches", "the tree manifest");
        if (!patches) {
            return std::unexpected(patches.error());
        }
        manifest.patches = std::move(*patches);
    }
    // The packs must be read before the entries: pack_slot checks each index and byte range
    // against this list.
    auto packs = read_packs(document);
    if (!packs) {
        return std::unexpected(packs.error());
    }
    manifest.packs = std::move(*packs);
    const auto entries = document.find("entries");
    if (entries == document.end() || !entries->is_array()) {
        return fail("the tree manifest has no list of `entries`");
    }
    // `directories` holds the paths of directory entries alone, while `seen` holds the paths of
    // all types, so a file and a link cannot share a path either.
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
        // "a/b/c" needs "a/b" as a directory listed earlier; a path without a slash lies in the
        // bundle itself. As "a/b" had to pass the same test, all the folders above an entry are
        // real directories, never links or files.
        if (slash != std::string::npos && !directories.contains(std::string_view(entry.path).substr(0, slash))) {
            return fail("{}: the folder of \"{}\" is not listed before it", where, entry.path);
        }
        // A link is finished within this branch: it has no mode, and a `mode` key in its item is
        // not read.
        if (*type == "symlink") {
            entry.type = TreeEntry::Type::Symlink;
            auto target = field<std::string>(item, "target", where);
            if (!target) {
                return std::unexpected(target.error());
            }
            entry.target = std::move(*target);
            // This refuses a target that leaves by its text alone. The walk through other links
            // has to wait, since a target may pass through an entry listed later.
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
        // The bound is octal, 4095 in decimal: the nine read, write and execute bits plus
        // set-user-ID, set-group-ID and sticky.
        if (*mode > 07777) {
            return fail("{}: the mode {:o} is more than permission bits", where, *mode);
        }
        entry.mode = *mode;
        if (*type == "directory") {
            entry.type = TreeEntry::Type::Directory;
            // Adding the path here is what lets later entries name this folder as their parent.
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
            // An absent slot is a success holding nullopt, so `packed` is false for an error and
            // not for an object outside the packs.
            auto packed = pack_slot(item, manifest.packs, entry.stored, where);
            auto patches = read_patches(item, manifest.packs, where);
            if (!packed || !patches) {
                return std::unexpected(!packed ? packed.error() : patches.error());
            }
            entry.packed = *packed;
            entry.patches = std::move(*patches);
        } else {
            return fail("{}: unknown type \"{}\"", where, *type);
        }
        manifest.entries.push_back(std::move(entry));
    }
    // The map points into manifest.entries, so it is built once the list is complete: a later
    // push_back could move the entries and leave the pointers dangling.
    Listed listed;
    for (const TreeEntry& entry : manifest.entries) {
        listed.emplace(entry.path, &entry);
    }
    for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
        const TreeEntry& entry = manifest.entries[index];
        if (entry.type != TreeEntry::Type::Symlink) {
            continue;
        }
        // The walk starts in the link's own folder: for "a/b/link" this loop gives "a" and "b" and
        // leaves out the last segment. The path's text can be taken as the real place because its
        // parents were checked to be directories.
        std::vector<std::string> at;
        std::size_t start = 0;
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
             start = slash + 1, slash = entry.path.find('/', start)) {
            at.push_back(entry.path.substr(start, slash - start));
        }
        // As many links as the system follows in one path.
        int hops = 40;
        // Both `at` and `hops` are new for each link, so one link's walk does not use up another's
        // allowance.
        if (!walk_inside(listed, at, entry.target, hops)) {
            return fail("entries[{}]: the link \"{}\" leads outside the bundle through other links", index, entry.path);
        }
    }
    return manifest;
}

std::string write_tree_manifest(const TreeManifest& manifest)
{
    // An explicit array makes a manifest without entries write [] and not null, which the parser
    // would refuse.
    nlohmann::json entries = nlohmann::json::array();
    for (const TreeEntry& entry : manifest.entries) {
        // nlohmann reads a braced list of pairs that each begin with a string as an object, so
        // this is an object with two keys.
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
            // Both keys are written together or not at all, as pack_slot requires when it reads
            // them back.
            if (entry.packed) {
                item["pack"] = entry.packed->pack;
                item["offset"] = entry.packed->offset;
            }
            // An empty list is left out, and read_patches turns the missing key back into an empty
            // list, so the manifest survives the round trip.
            if (!entry.patches.empty()) {
                nlohmann::json patches = nlohmann::json::array();
                for (const TreePatch& patch : entry.patches) {
                    nlohmann::json listed{
                        {"from", patch.from}, {"fromSize", patch.from_size}, {"stored", patch.stored}};
                    if (patch.packed) {
                        listed["pack"] = patch.packed->pack;
                        listed["offset"] = patch.packed->offset;
                    }
                    patches.push_back(std::move(listed));
                }
                item["patches"] = std::move(patches);
            }
        }
        entries.push_back(std::move(item));
    }
    nlohmann::json document{{"format", format_version}, {"objects", manifest.objects}};
    // Older installers read only the keys they know, so a manifest with patches stays format 1.
    if (!manifest.patches.empty()) {
        document["patches"] = manifest.patches;
    }
    if (!manifest.packs.empty()) {
        nlohmann::json packs = nlohmann::json::array();
        for (const TreePack& pack : manifest.packs) {
            packs.push_back({{"name", pack.name}, {"size", pack.size}});
        }
        document["packs"] = std::move(packs);
    }
    document["entries"] = std::move(entries);
    // The object keeps its keys sorted, so the order of the assignments above does not show in the
    // text, while the entries stay in their given order with parents first. The manifest's rules
    // are not checked on writing, and dump throws on a string that is not valid UTF-8.
    return document.dump() + "\n";
}

} // namespace parser
