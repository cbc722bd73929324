/*
 * Turns earlier releases and a new bundle into zstd patches, joins small compressed files into
 * packs, and notes both in the manifest. The earlier releases are opened first and must stay alive
 * while add_patches runs, because it reads files from their folders. It compares contents by
 * SHA-256, writes the patch files and lists them on the entries without a pack slot. add_packs
 * then reads those patches and the objects back from disk under the same names and fills in the
 * slots, so it runs last, once the objects are written.
 */
#include "tools/feed_patches.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <stdlib.h>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/sha256.hpp"

namespace publish {

namespace fs = std::filesystem;
using support::fail;
using support::Result;

namespace {

// zstd's strongest ordinary level: slow once for the maker, small for every download.
constexpr int level = 19;

using Compressor = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

Result<std::string> read_whole(const fs::path& path)
{
    std::ifstream input(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // The iterators read straight from the buffer and leave the stream's state alone, so good()
    // still holds after a full read, even of an empty file. A file that cannot be opened has
    // failbit set without eofbit, and that is caught here.
    if (!input.good() && !input.eof()) {
        return fail("cannot read {}", path.string());
    }
    return bytes;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes)
{
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check flushes the last buffered bytes, so a disk that fills up at the
    // very end still shows as a failure.
    output.close();
    if (!output) {
        return fail("cannot write {}", path.string());
    }
    return {};
}

// The one `<name>.app` in `folder`, or `folder` itself when it is one.
Result<fs::path> bundle_in(const fs::path& folder)
{
    if (folder.extension() == ".app" && fs::is_directory(folder)) {
        return folder;
    }
    std::vector<fs::path> bundles;
    std::error_code error;
    // When the folder cannot be opened, the iterator starts at its end and only `error` tells why,
    // so the check after the loop must come before the count of bundles.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // symlink_status does not follow links, so a link to an application beside the real one is
        // not counted as a second bundle.
        if (entry.path().extension() == ".app" && fs::is_directory(fs::symlink_status(entry.path()))) {
            bundles.push_back(entry.path());
        }
    }
    if (error) {
        return fail("cannot read {}: {}", folder.string(), error.message());
    }
    if (bundles.size() != 1) {
        return fail("{} does not hold one <name>.app", folder.string());
    }
    return bundles.front();
}

// Each regular file of a bundle by its path inside it.
std::map<std::string, fs::path> files_of(const fs::path& bundle)
{
    std::map<std::string, fs::path> files;
    for (auto entry = fs::recursive_directory_iterator(bundle); entry != fs::recursive_directory_iterator(); ++entry) {
        // Symbolic links are left out, even those that lead to regular files.
        if (fs::is_regular_file(fs::symlink_status(entry->path()))) {
            // The key uses forward slashes and has no leading bundle name, such as
            // "Contents/Info.plist", because add_patches looks it up by the manifest's entry path.
            files.emplace(entry->path().lexically_relative(bundle).generic_string(), entry->path());
        }
    }
    return files;
}

// The patch from `reference` to `content`, made as `--patch-from` makes one.
Result<std::string> make_patch(const std::string& reference, const std::string& content)
{
    Compressor compressor(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // The window depends on both sizes, since matches have to reach back from the new content into
    // the reference that precedes it.
    const int window = parser::window_log_for(reference.size(), content.size());
    for (const auto& [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, window},
          std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_checksumFlag, 1}}) {
        if (const std::size_t set = ZSTD_CCtx_setParameter(compressor.get(), parameter, value); ZSTD_isError(set)) {
            return fail("cannot set up a patch: {}", ZSTD_getErrorName(set));
        }
    }
    // zstd keeps only a pointer to the prefix and uses it for the next frame alone, so `reference`
    // must stay unchanged until ZSTD_compress2 returns. Unpacking needs the very same bytes as its
    // prefix.
    if (const std::size_t set = ZSTD_CCtx_refPrefix(compressor.get(), reference.data(), reference.size());
        ZSTD_isError(set)) {
        return fail("cannot set up a patch: {}", ZSTD_getErrorName(set));
    }
    // The bound covers content that does not compress at all, so the output cannot run out of
    // room; the string is cut to the real length afterwards.
    std::string patch(ZSTD_compressBound(content.size()), '\0');
    const std::size_t made =
        ZSTD_compress2(compressor.get(), patch.data(), patch.size(), content.data(), content.size());
    if (ZSTD_isError(made)) {
        return fail("cannot make a patch: {}", ZSTD_getErrorName(made));
    }
    patch.resize(made);
    return patch;
}

} // namespace

void set_object_parameters(ZSTD_CCtx* compressor, std::uint64_t size)
{
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_compressionLevel, level);
    // There is no reference for a whole object, so the window is worked out from 0 and the file's
    // own size.
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_windowLog, parser::window_log_for(0, size));
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_checksumFlag, 1);
    // The pledged size goes into the frame header, and the caller must then feed exactly that many
    // bytes, or zstd reports an error when the frame ends.
    ZSTD_CCtx_setPledgedSrcSize(compressor, size);
}

// The exchange leaves the source with an empty temporary path, which a plain move of a path does
// not promise. Otherwise both destructors could remove the folder, the first while the new owner
// still uses it.
EarlierRelease::EarlierRelease(EarlierRelease&& other) noexcept
    : temporary_(std::exchange(other.temporary_, {})), bundle_(std::move(other.bundle_))
{
}

EarlierRelease::~EarlierRelease()
{
    if (!temporary_.empty()) {
        // An error while removing is dropped, because a destructor must not throw.
        std::error_code ignored;
        fs::remove_all(temporary_, ignored);
    }
}

Result<EarlierRelease> EarlierRelease::open(const fs::path& archive_or_folder)
{
    std::error_code error;
    if (fs::is_directory(archive_or_folder, error)) {
        auto bundle = bundle_in(archive_or_folder);
        if (!bundle) {
            return std::unexpected(bundle.error());
        }
        // The empty temporary path marks the folder as the maker's own, so the destructor leaves
        // it alone.
        return EarlierRelease({}, std::move(*bundle));
    }
    if (!fs::is_regular_file(archive_or_folder, error)) {
        return fail("{}: no such archive or folder", archive_or_folder.string());
    }
    std::string pattern = (fs::temp_directory_path() / "installer-feed-earlier.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so from here on `pattern` is the name of the
    // new folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("cannot make a temporary folder: {}", std::system_category().message(errno));
    }
    // The folder gets its owner before anything is unpacked, so each failing return below removes
    // it too.
    EarlierRelease release(pattern, {});
    std::optional<support::ProcessOutput> ran;
    for (const char* program : {"7zz", "7z"}) {
        // The second name is tried only when the first could not be run; a program that ran and
        // failed ends the search, and its exit code is judged below. -spd turns off wildcards in
        // the archive's name, and -- keeps a name that starts with a dash from being read as a
        // switch.
        if (auto run =
                support::run_process(program, {"x", "-y", "-spd", "-o" + pattern, "--", archive_or_folder.string()})) {
            ran = std::move(*run);
            break;
        }
    }
    if (!ran) {
        return fail("neither 7zz nor 7z is on PATH to unpack {}", archive_or_folder.string());
    }
    if (ran->exit_code != 0) {
        return fail("7-Zip could not unpack {}: {}", archive_or_folder.string(), ran->standard_error);
    }
    auto bundle = bundle_in(pattern);
    if (!bundle) {
        return fail("{}: {}", archive_or_folder.string(), bundle.error());
    }
    release.bundle_ = std::move(*bundle);
    // The result is built by moving, which empties the local's temporary path, so its destructor
    // does not remove the folder being handed out.
    return release;
}

Result<void> add_patches(parser::TreeManifest& manifest, const fs::path& bundle,
                         const std::vector<EarlierRelease>& earlier, const fs::path& patches)
{
    std::vector<std::map<std::string, fs::path>> earlier_files;
    for (const EarlierRelease& release : earlier) {
        earlier_files.push_back(files_of(release.bundle()));
    }
    std::error_code error;
    fs::create_directories(patches, error);
    if (error) {
        return fail("cannot make {}: {}", patches.string(), error.message());
    }
    // The same change at several paths, or in several releases, is one patch.
    std::map<std::pair<std::string, std::string>, parser::TreePatch> made;
    for (parser::TreeEntry& entry : manifest.entries) {
        if (entry.type != parser::TreeEntry::Type::File) {
            continue;
        }
        // Read at most once per entry, and only when a patch really has to be made; unchanged
        // files never load their new content.
        std::optional<std::string> content;
        std::set<std::string> from_seen;
        for (const auto& files : earlier_files) {
            const auto old = files.find(entry.path);
            if (old == files.end()) {
                continue;
            }
            auto reference = read_whole(old->second);
            if (!reference) {
                return std::unexpected(reference.error());
            }
            const std::string from = support::to_hex(support::Sha256::of(*reference));
            // Releases that held the new content already need no patch, and two releases with the
            // same old content would list the same patch twice on this entry.
            if (from == entry.sha256 || !from_seen.insert(from).second) {
                continue;
            }
            const auto key = std::pair{from, entry.sha256};
            // If one library lies at two paths and changed from A to B at both, the second path
            // copies the listing made for the first and writes no second file.
            if (const auto found = made.find(key); found != made.end()) {
                entry.patches.push_back(found->second);
                continue;
            }
            if (!content) {
                auto read = read_whole(bundle / fs::path(entry.path));
                if (!read) {
                    return std::unexpected(read.error());
                }
                content = std::move(*read);
            }
            auto patch = make_patch(*reference, *content);
            if (!patch) {
                return fail("{}: {}", entry.path, patch.error());
            }
            // A patch that saves nothing over the object is never the cheaper way.
            if (patch->size() >= entry.stored) {
                continue;
            }
            if (auto written = write_whole(patches / (from + "-" + entry.sha256 + ".zst"), *patch); !written) {
                return std::unexpected(written.error());
            }
            // The listing holds the old content's hash, its unpacked size and the patch's size on
            // disk; the empty last field is the slot that add_packs fills.
            const parser::TreePatch listed{from, reference->size(), patch->size(), std::nullopt};
            made.emplace(key, listed);
            entry.patches.push_back(listed);
        }
    }
    return {};
}

Result<void> add_packs(parser::TreeManifest& manifest, const fs::path& base, const std::string& name)
{
    // Patches first, then objects, each in the manifest's order: what one update needs lies close.
    struct Item {
        fs::path file;
        std::uint64_t stored;
        // These point into the manifest's own entries and patches, so neither vector may grow or
        // be reordered until the slots are written.
        std::vector<std::optional<parser::PackSlot>*> slots;
    };
    std::vector<Item> items;
    std::map<std::string, std::size_t> by_name;
    const auto add = [&](const fs::path& file, std::uint64_t stored, std::optional<parser::PackSlot>* slot) {
        // A file of 65535 bytes is packed and one of 65536 is not.
        if (stored >= packed_below) {
            return;
        }
        // The same file listed at several paths is laid down once: the first call takes the next
        // index, and later calls find it and only add their slot.
        const auto [found, added] = by_name.try_emplace(file.string(), items.size());
        if (added) {
            items.push_back({file, stored, {}});
        }
        items[found->second].slots.push_back(slot);
    };
    for (parser::TreeEntry& entry : manifest.entries) {
        for (parser::TreePatch& patch : entry.patches) {
            add(base / manifest.patches / (patch.from + "-" + entry.sha256 + ".zst"), patch.stored, &patch.packed);
        }
    }
    for (parser::TreeEntry& entry : manifest.entries) {
        if (entry.type == parser::TreeEntry::Type::File) {
            add(base / manifest.objects / (entry.sha256 + ".zst"), entry.stored, &entry.packed);
        }
    }
    // With nothing small enough, no empty pack is written or listed.
    if (items.empty()) {
        return {};
    }
    std::string pack;
    for (const Item& item : items) {
        auto bytes = read_whole(item.file);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        // Offsets and lengths in the manifest must match the disk, so a leftover file of another
        // size stops the work.
        if (bytes->size() != item.stored) {
            return fail("{} is not the {} bytes listed for it", item.file.string(), item.stored);
        }
        // The index is the one this pack gets when it is listed at the end. Files of 100 and 300
        // bytes get offsets 0 and 100. A failure after this point leaves slots for a pack that is
        // not listed, so the manifest cannot be used after an error.
        for (auto* slot : item.slots) {
            *slot = parser::PackSlot{manifest.packs.size(), pack.size()};
        }
        pack += *bytes;
    }
    std::error_code error;
    fs::create_directories((base / name).parent_path(), error);
    // A folder that could not be made shows up here as a failed write.
    if (auto written = write_whole(base / name, pack); !written) {
        return std::unexpected(written.error());
    }
    manifest.packs.push_back({name, pack.size()});
    return {};
}

} // namespace publish
