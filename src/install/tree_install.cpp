/*
 * Builds a new release's app bundle in a stage folder out of what the installed app already holds,
 * and downloads just the contents that are lacking. prepare fetches and checks the tree manifest,
 * then seed hashes the installed files and links or copies what matches; the rest goes to
 * missing_, with a patch noted where one is cheaper. finish comes after that: fetch_packed fills
 * from_packs_, then a few workers run fetch for each missing content, a patch first and the whole
 * object as its fallback. complete_tree then makes the links and sets the modes, and check_tree
 * compares the result with the manifest. Contents are identified by SHA-256, so several paths with
 * one content cost one search or download.
 */
#include "install/tree_install.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zstd.h>

#include "download/pieces.hpp"
#include "install/http_client.hpp"
#include "install/log_target.hpp"
#include "install/pack_fetch.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "support/sha256.hpp"
#include "support/task.hpp"
#include "support/url.hpp"
#include "util/digest.hpp"

namespace installer {

namespace {

namespace fs = std::filesystem;
using parser::TreeEntry;

constexpr std::uint64_t download_timeout_seconds = 90;
// Bounds both the download workers in finish and the hashing threads in hash_all.
constexpr std::size_t max_concurrent_objects = 4;
// 1 MiB, the most that one read takes from an installed file.
constexpr std::size_t buffer_size = 1 << 20;
// What a manifest may hold beyond the archive's own size: its listing of empty files and links.
constexpr std::uint64_t manifest_size_margin = std::uint64_t{16} << 20;
// What a zstd decoder allows by default (its unstable API names it ZSTD_WINDOWLOG_LIMIT_DEFAULT).
constexpr int default_window_log = 27;
// Neighbouring pieces of a pack closer than this share one request; never more requests than this.
constexpr std::uint64_t pack_gap = 64 * 1024;
constexpr std::size_t most_pack_requests = 8;

// A function-local static is initialised once even when several worker threads get here first
// together.
std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

// Describes the errno of the moment, so it has to be called before any other call can overwrite
// that value.
std::string system_text()
{
    return std::system_category().message(errno);
}

// A new file at `path` for this run alone, readable and writable by the user until its mode is set.
support::Result<support::FileDescriptor> create_file(const fs::path& path)
{
    // O_EXCL fails with EEXIST when anything has the name already, even a dangling link. A second
    // attempt at the same path therefore needs remove_file first, as seed, fetch and fetch_packed
    // do.
    support::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        return support::fail("cannot create {}: {}", path.string(), system_text());
    }
    return file;
}

// Copies the installed file at `from` to the new `to` and gives the SHA-256 of what was copied;
// nothing is taken on trust, not even the size, which may have changed since it was looked at.
support::Result<std::string> copy_hashing(const fs::path& from, const fs::path& to, std::uint64_t size)
{
    // O_NOFOLLOW makes the open fail when the path has become a symbolic link since the search
    // found a regular file there.
    support::FileDescriptor input(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!input.valid()) {
        return support::fail("cannot read {}: {}", from.string(), system_text());
    }
    auto output = create_file(to);
    if (!output) {
        return std::unexpected(output.error());
    }
    support::Sha256 hash;
    std::vector<char> buffer(buffer_size);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return support::fail("cannot read {}: {}", from.string(), system_text());
        }
        if (count == 0) {
            break;
        }
        copied += static_cast<std::uint64_t>(count);
        if (copied > size) {
            // An empty result is not an error: it can equal no digest, so seed removes the partial
            // copy and tries the next file. Errors are kept for failed opens, reads and writes,
            // which seed logs.
            return std::string(); // grew meanwhile: not the content looked for
        }
        hash.add(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
        if (const int failed =
                support::write_all(output->get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)));
            failed != 0) {
            return std::unexpected(support::write_error(to, failed));
        }
    }
    return copied == size ? support::to_hex(hash.finish()) : std::string();
}

using Decompressor = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// A decompressor that allows the window the manifest's sizes call for (zstd's default at least, as
// earlier makers used), never an unbounded one: a frame asking for more is refused.
Decompressor bounded_decompressor(std::uint64_t reference, std::uint64_t size)
{
    Decompressor decompressor(ZSTD_createDCtx(), ZSTD_freeDCtx);
    // The larger of the two logs wins: a computed 24 is raised to 27, which is a window of 128
    // MiB, while a computed 29 stays 29. Without the raise, a small file packed with a larger
    // window than it needs would be refused.
    ZSTD_DCtx_setParameter(decompressor.get(), ZSTD_d_windowLogMax,
                           std::max(parser::window_log_for(reference, size), default_window_log));
    return decompressor;
}

// Decodes the zstd frame at `object` into the new `to`, never past `size` bytes, and gives the
// SHA-256 of what it holds.
support::Result<std::string> decode_into(const Decompressor& decompressor, const fs::path& object,
                                         const std::string& name, const fs::path& to, std::uint64_t size)
{
    support::FileDescriptor input(::open(object.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        return support::fail("cannot read {}: {}", object.string(), system_text());
    }
    auto output = create_file(to);
    if (!output) {
        return std::unexpected(output.error());
    }
    // The sizes zstd itself recommends for streaming; an output buffer of that size has room for
    // at least one whole decompressed block.
    std::vector<char> in(ZSTD_DStreamInSize());
    std::vector<char> out(ZSTD_DStreamOutSize());
    support::Sha256 hash;
    std::uint64_t unpacked = 0;
    std::size_t pending = 0; // what the decompressor still wants; 0 once a frame is complete
    for (;;) {
        const ssize_t count = ::read(input.get(), in.data(), in.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return support::fail("cannot read {}: {}", object.string(), system_text());
        }
        if (count == 0) {
            break;
        }
        ZSTD_inBuffer source{in.data(), static_cast<std::size_t>(count), 0};
        // One block of input can unpack to far more than one output buffer, so the same input is
        // offered again, with an emptied output buffer, until its position reaches the end.
        while (source.pos < source.size) {
            ZSTD_outBuffer target{out.data(), out.size(), 0};
            pending = ZSTD_decompressStream(decompressor.get(), &target, &source);
            if (ZSTD_isError(pending)) {
                return support::fail("{} is no readable object: {}", name, ZSTD_getErrorName(pending));
            }
            // Counted before the write, so no byte past the limit reaches the disk: with a size of
            // 1000 and two rounds of 600, the second makes 1200 and fails while the file holds
            // 600.
            unpacked += target.pos;
            if (unpacked > size) {
                return support::fail("{} holds more than the {} bytes of its file", name, size);
            }
            hash.add(std::span<const char>(out.data(), target.pos));
            if (const int failed = support::write_all(output->get(), std::string_view(out.data(), target.pos));
                failed != 0) {
                return std::unexpected(support::write_error(to, failed));
            }
        }
    }
    // Two ways to be short: a non-zero pending means the input stopped inside a frame, and a
    // differing count means the frames were whole but held less than the manifest says.
    if (pending != 0 || unpacked != size) {
        return support::fail("{} ends before the {} bytes of its file", name, size);
    }
    return support::to_hex(hash.finish());
}

// An object stands alone, without old content to refer to, so its window follows from the file's
// size and the reference is 0. The digest is returned, not judged; fetch compares it.
support::Result<std::string> unpack_object(const fs::path& object, const std::string& name, const fs::path& to,
                                           std::uint64_t size)
{
    return decode_into(bounded_decompressor(0, size), object, name, to, size);
}

// The whole content of the installed `path` when it is `size` bytes with the SHA-256 `sha256`:
// read again here, as it may have changed since it was hashed.
std::optional<std::string> read_content(const fs::path& path, std::uint64_t size, const std::string& sha256)
{
    // Any failure in here gives nothing rather than an error, because patch simply goes on to the
    // next installed file with the same content.
    support::FileDescriptor input(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!input.valid()) {
        return std::nullopt;
    }
    // The whole content is held in one block of memory because zstd takes a prefix as one
    // contiguous buffer.
    std::string content(size, '\0');
    std::uint64_t read = 0;
    for (;;) {
        // One byte past the size tells a file that grew.
        char extra = 0;
        // For a size of 2.5 MiB the reads ask for at most 1 MiB, 1 MiB and 0.5 MiB, then for one
        // byte into extra. That last read has to give 0; a byte there means the file is longer
        // than expected, and the content is refused.
        char* into = read < size ? content.data() + read : &extra;
        const std::size_t room =
            read < size ? static_cast<std::size_t>(std::min<std::uint64_t>(size - read, buffer_size)) : 1;
        const ssize_t count = ::read(input.get(), into, room);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || (read == size && count > 0)) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        read += static_cast<std::uint64_t>(count);
    }
    // A file that became shorter leaves zero bytes at the end of the string, so the count is
    // compared before the digest is worked out.
    if (read != size || support::to_hex(support::Sha256::of(content)) != sha256) {
        return std::nullopt;
    }
    return content;
}

// A file that is not there is no error, and a failed removal is not reported. If the name is still
// taken, the next create_file for it fails and says so.
void remove_file(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Compares device, inode, size and modification time to the nanosecond. The change time cannot be
// used here: link() updates it, so every fresh link would look modified.
bool same_file_unchanged(const struct stat& before, const struct stat& after)
{
#ifdef __APPLE__
    // macOS names the field st_mtimespec, POSIX names it st_mtim. The tie holds references into
    // the two arguments, and the const reference keeps that tuple alive to the end of the
    // function.
    const auto& [before_time, after_time] = std::tie(before.st_mtimespec, after.st_mtimespec);
#else
    const auto& [before_time, after_time] = std::tie(before.st_mtim, after.st_mtim);
#endif
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
           before_time.tv_sec == after_time.tv_sec && before_time.tv_nsec == after_time.tv_nsec;
}

// The SHA-256 of the installed file at `path`, read where it is; empty when it is not `size` bytes.
support::Result<std::string> hash_in_place(const fs::path& path, std::uint64_t size)
{
    // There are three outcomes: an error when the file cannot be read, an empty string when its
    // length is not the expected one, and otherwise the digest. Callers have to tell the first two
    // apart from a match.
    support::FileDescriptor input(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!input.valid()) {
        return support::fail("cannot read {}: {}", path.string(), system_text());
    }
    support::Sha256 hash;
    std::vector<char> buffer(buffer_size);
    std::uint64_t read = 0;
    for (;;) {
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return support::fail("cannot read {}: {}", path.string(), system_text());
        }
        if (count == 0) {
            break;
        }
        read += static_cast<std::uint64_t>(count);
        // Stops as soon as the file proves too long, so one that is still growing cannot keep the
        // loop going.
        if (read > size) {
            return std::string();
        }
        hash.add(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
    }
    return read == size ? support::to_hex(hash.finish()) : std::string();
}

// A digest together with the file's state, so that link_unchanged can later tell whether the
// digest still speaks for the file.
struct Hashed {
    std::string sha256;
    struct stat status{}; // as it was before it was read
};

// The SHA-256 of each installed file, read where it is, several at a time; nothing for one that
// cannot be read or changed size meanwhile.
std::vector<std::optional<Hashed>> hash_all(const std::vector<fs::path>& files)
{
    // Has one slot for each input, at the same index. Each worker writes just the slots whose
    // index it drew, so no lock is needed; a slot left empty means there is no digest for that
    // file.
    std::vector<std::optional<Hashed>> results(files.size());
    std::atomic<std::size_t> next = 0;
    // hardware_concurrency may give 0 when the count is unknown, so the clamp works both ways: 0
    // becomes 1, 2 stays 2 and 10 becomes 4.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_concurrent_objects);
    std::vector<support::Task<void>> tasks;
    for (std::size_t worker = 0; worker < std::min(workers, files.size()); ++worker) {
        tasks.push_back(support::spawn([&] {
            // The atomic increment hands each index to one worker. With 3 files and 2 workers,
            // indexes 0, 1 and 2 go to whoever is free, and each worker stops at the first index
            // past the end.
            for (std::size_t index = next++; index < files.size(); index = next++) {
                // The state is taken before the read, so a write during the hashing also shows up
                // when it is compared later. lstat looks at the name itself, and a link put in the
                // file's place is skipped.
                struct stat status{};
                if (::lstat(files[index].c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                    continue;
                }
                auto hash = hash_in_place(files[index], static_cast<std::uint64_t>(status.st_size));
                if (hash && !hash->empty()) {
                    results[index] = Hashed{std::move(*hash), status};
                } else if (!hash) {
                    logger()->info("{}", hash.error());
                }
            }
        }));
    }
    // The workers refer to files, results and next in this frame, so all of them have to end
    // before it does.
    for (auto& task : tasks) {
        (void)task.join();
    }
    return results;
}

// Links the installed `candidate`, hashed when it had `status`, at `target` when it is the user's
// own, has the release's mode and is unchanged since: nothing is written, and the old bundle is
// untouched (its inode gains a name; a mode change would have changed it too).
bool link_unchanged(const fs::path& candidate, const fs::path& target, const TreeEntry& entry,
                    const struct stat& status)
{
    // The mask 07777 keeps the permission bits with set-user-ID, set-group-ID and sticky, and
    // drops the file type. An installed 0644 file wanted as 0755 is refused here and copied
    // instead, since changing the link's mode would change the installed file as well.
    if (status.st_uid != ::geteuid() || (status.st_mode & 07777) != entry.mode) {
        return false;
    }
    // A hard link cannot cross volumes, so this fails when the stage is on another one than the
    // installed app; seed then copies.
    if (::link(candidate.c_str(), target.c_str()) != 0) {
        return false;
    }
    // Written to since it was hashed: what the link holds is not what was checked.
    struct stat after{};
    if (::lstat(target.c_str(), &after) != 0 || !same_file_unchanged(status, after)) {
        remove_file(target);
        return false;
    }
    return true;
}

// The installed bundle's regular files of a wanted size: only those can hold a wanted content.
support::Result<std::vector<fs::path>> files_of_sizes(const fs::path& installed, const std::set<std::uint64_t>& sizes)
{
    std::vector<fs::path> candidates;
    std::error_code error;
    // A failure to open or advance the walk ends the loop and fails the whole call, so seed does
    // not go on with a partial list.
    for (auto it = fs::recursive_directory_iterator(installed, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // is_regular_file follows links, so without the second test a link to a regular file would
        // be listed as well.
        if (it->is_regular_file(error) && !it->is_symlink(error) && sizes.contains(it->file_size(error))) {
            candidates.push_back(it->path());
        }
    }
    if (error) {
        return support::fail("cannot read the installed {}: {}", installed.string(), error.message());
    }
    return candidates;
}

} // namespace

// Just takes over its arguments; the stage is still empty afterwards, and prepare calls seed on
// the object before handing it out.
TreeUpdate::TreeUpdate(parser::TreeManifest manifest, Urls urls, Stage stage, fs::path cache_dir, bool signed_release,
                       HttpProfile http)
    : manifest_(std::move(manifest)),
      urls_(std::move(urls)),
      stage_(std::move(stage)),
      cache_dir_(std::move(cache_dir)),
      signed_release_(signed_release),
      http_(std::move(http))
{
}

// The entry's path has to be relative: joining with an absolute path would drop the stage's folder
// from the result.
fs::path TreeUpdate::staged(const TreeEntry& entry) const
{
    return stage_.staged() / fs::path(entry.path);
}

// Goes from the feed's entry to a seeded update. Besides the manifest nothing is downloaded yet;
// whatever the installed app cannot supply is only counted here, so the caller learns of an
// unprofitable update before finish spends anything on it.
support::Result<TreeUpdate> TreeUpdate::prepare(const parser::Component& installer, const fs::path& installed,
                                                Stage stage, const fs::path& cache_dir, bool signed_release,
                                                const HttpProfile& http)
{
    auto client = create_http_client(download_timeout_seconds, http);
    if (!client) {
        return std::unexpected(client.error());
    }
    // Fetched like any file, so a large one resumes too; checked whole before a byte of it is read.
    auto [sender, receiver] = support::make_channel<download::FileProgress>(100);
    // The progress of this small download is received and dropped. The sender is moved into
    // download_file, so this function no longer holds one when it joins the task.
    auto drained = support::spawn([receiver = std::move(receiver)]() mutable {
        while (receiver.receive()) {
        }
    });
    // A manifest far larger than the archive it describes is no manifest: refused before it is read.
    const download::DownloadOptions options{.file_name = "installer.tree.json",
                                            .expected_size = installer.size + manifest_size_margin,
                                            .size_is_bound = true,
                                            .resume = true};
    const auto path = download::download_file("installer tree", installer.tree.url, *client, {}, std::move(sender),
                                              cache_dir, {}, options);
    (void)drained.join();
    if (!path) {
        return support::fail("the tree manifest could not be downloaded: {}", path.error());
    }
    const auto digest = util::calc_sha512(*path, true);
    if (!digest || *digest != installer.tree.sha512) {
        // The name in the cache folder is the same on each run and downloads there resume, so a
        // file with the wrong digest is not left for the next attempt to find.
        remove_file(*path);
        return support::fail("the tree manifest does not match the feed's digest");
    }
    std::ifstream input(*path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // An open that failed sets the stream's fail state without the end-of-file one, which is what
    // this catches; the text would be empty in that case.
    if (!input.good() && !input.eof()) {
        return support::fail("cannot read the tree manifest {}", *path);
    }
    remove_file(*path);
    auto manifest = parser::parse_tree_manifest(text);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    const auto manifest_url = support::Url::parse(installer.tree.url);
    if (!manifest_url) {
        return support::fail("the tree manifest's objects are at no usable URL: {}", manifest_url.error());
    }
    // Names in the manifest are resolved against the manifest's own address, so relative ones move
    // along with it.
    const auto resolve = [&](const std::string& relative, bool folder) -> support::Result<std::string> {
        auto url = support::Url::parse(relative, &*manifest_url);
        if (!url) {
            return std::unexpected(url.error());
        }
        std::string href = url->href();
        // Object and patch names are later appended by plain concatenation: "objects/" plus
        // "ab12.zst" works, while "objects" would give "objectsab12.zst".
        if (folder && !href.ends_with('/')) {
            href += '/';
        }
        return href;
    };
    Urls urls;
    const auto objects_url = resolve(manifest->objects, true);
    if (!objects_url) {
        return support::fail("the tree manifest's objects are at no usable URL: {}", objects_url.error());
    }
    urls.objects = *objects_url;
    if (!manifest->patches.empty()) {
        const auto patches_url = resolve(manifest->patches, true);
        if (!patches_url) {
            return support::fail("the tree manifest's patches are at no usable URL: {}", patches_url.error());
        }
        urls.patches = *patches_url;
    }
    // The addresses are added in the order of the manifest's packs, because fetch_packed uses one
    // index for both lists.
    for (const parser::TreePack& pack : manifest->packs) {
        const auto pack_url = resolve(pack.name, false);
        if (!pack_url) {
            return support::fail("the tree manifest's pack {} is at no usable URL: {}", pack.name, pack_url.error());
        }
        urls.packs.push_back(*pack_url);
    }
    // The manifest is moved away here, so the code after this line reads it through the update
    // alone.
    TreeUpdate update(std::move(*manifest), std::move(urls), std::move(stage), cache_dir, signed_release, http);
    update.manifest_text_ = text;
    if (auto seeded = update.seed(installed); !seeded) {
        return std::unexpected(seeded.error());
    }
    // Never more than the download it replaces, and not for a saving too small to be worth the risk.
    if (installer.size > 0 && update.download_size_ * 10 > installer.size * 9) {
        return support::fail("the update's {} bytes are not at least 10 % below the archive's {}",
                             update.download_size_, installer.size);
    }
    return update;
}

// Fills the stage from the installed app. For each distinct content it tries a link, then a copy,
// then looks for a patch; what it cannot place goes to missing_ and its stored size to
// download_size_. It expects a stage folder that does not exist yet and runs once for each update.
support::Result<void> TreeUpdate::seed(const fs::path& installed)
{
    // Folders first, for this run alone until the tree is complete.
    if (::mkdir(stage_.staged().c_str(), 0700) != 0) {
        return support::fail("cannot create {}: {}", stage_.staged().string(), system_text());
    }
    std::map<std::string, Missing, std::less<>> wanted; // by hash, in manifest order of first use
    std::vector<std::string> order;
    std::uint64_t release_bytes = 0;
    for (std::size_t index = 0; index < manifest_.entries.size(); ++index) {
        const TreeEntry& entry = manifest_.entries[index];
        if (entry.type == TreeEntry::Type::Directory) {
            // mkdir makes a single level, so the manifest has to list a folder before anything
            // inside it. complete_tree relies on the same order, read backwards.
            if (::mkdir(staged(entry).c_str(), 0700) != 0) {
                return support::fail("cannot create {}: {}", staged(entry).string(), system_text());
            }
        } else if (entry.type == TreeEntry::Type::File) {
            // Groups paths by content: if entries 2, 5 and 9 share a digest, one record holds all
            // three indexes, and the digest and its stored size are counted once, at entry 2.
            auto [found, added] = wanted.try_emplace(entry.sha256, Missing{entry.sha256, {}});
            found->second.entries.push_back(index);
            if (added) {
                order.push_back(entry.sha256);
                release_bytes += entry.stored;
            }
        }
    }

    std::set<std::uint64_t> sizes;
    for (const auto& [hash, content] : wanted) {
        // One path speaks for the whole group, as equal content has equal size. The sizes that
        // patches start from are added below, or their old files would never be hashed and no
        // patch could be chosen.
        sizes.insert(manifest_.entries[content.entries.front()].size);
        for (const std::size_t index : content.entries) {
            for (const parser::TreePatch& patch : manifest_.entries[index].patches) {
                sizes.insert(patch.from_size);
            }
        }
    }
    const auto found_candidates = files_of_sizes(installed, sizes);
    if (!found_candidates) {
        return std::unexpected(found_candidates.error());
    }
    const std::vector<fs::path>& candidates = *found_candidates;
    std::error_code error;
    // Each hashed once, where it is, on every core: reading them is most of an update's work.
    const std::vector<std::optional<Hashed>> hashed = hash_all(candidates);
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_hash;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        // Files that could not be read or changed while being hashed are left out, so they serve
        // neither as a source nor as a base for a patch.
        if (hashed[index]) {
            by_hash[hashed[index]->sha256].push_back(index);
        }
    }

    std::size_t files = 0;
    for (const auto& [hash, content] : wanted) {
        files += content.entries.size();
    }
    std::size_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    std::size_t patched = 0;
    std::uint64_t patch_bytes = 0;
    std::uint64_t replaced_object_bytes = 0;
    // Follows the manifest's order of first use; going through the map itself would give the order
    // of the digests.
    for (const std::string& hash : order) {
        Missing& content = wanted.at(hash);
        const TreeEntry& first = manifest_.entries[content.entries.front()];
        const fs::path target = staged(first);
        // The file at the same path first: the likely one, and any other of the same content.
        std::vector<std::size_t> holding = by_hash[hash];
        const fs::path same = installed / fs::path(first.path);
        // Moves the file at the same path to the front and leaves the others in their order; when
        // that path is not among them, nothing changes.
        std::ranges::stable_partition(holding, [&](std::size_t index) { return candidates[index] == same; });
        bool found = false;
        for (const std::size_t index : holding) {
            if (link_unchanged(candidates[index], target, first, hashed[index]->status)) {
                // Remembered for check_tree, which reads linked contents again because they share
                // an inode with the installed file.
                linked_.push_back(content.entries.front());
                found = true;
                break;
            }
            // Another mode or owner, or a file that changed since: copied, and checked again as it is.
            auto copied = copy_hashing(candidates[index], target, first.size);
            if (copied && *copied == hash) {
                found = true;
                break;
            }
            if (!copied) {
                logger()->info("{}", copied.error());
            }
            // Frees the name: the next candidate's link or copy, and later the patch or object,
            // each need to create this path anew.
            remove_file(target);
        }
        if (!found) {
            // The cheapest patch whose old content some installed file holds, wherever it lies.
            for (const std::size_t index : content.entries) {
                // Patches are gathered from all paths that share the content, since any of them
                // leads to the same bytes.
                for (const parser::TreePatch& patch : manifest_.entries[index].patches) {
                    const auto base = by_hash.find(patch.from);
                    // The indexing by digest above leaves an empty list for contents nobody holds,
                    // so finding the key is not enough. Sizes decide the rest: with an object of
                    // 500 bytes and patches of 120, 80 and 500, the 120 is taken first, then
                    // replaced by the 80, and the 500 is passed over because it saves nothing.
                    if (base != by_hash.end() && !base->second.empty() && patch.stored < first.stored &&
                        (!content.patch || patch.stored < content.patch->stored)) {
                        content.patch = patch;
                        // The bases of a dearer patch chosen earlier hold other old content and
                        // would not fit this one.
                        content.bases.clear();
                        // All installed files with the old content are kept, so that patch can
                        // turn to another when one has changed by then.
                        for (const std::size_t candidate : base->second) {
                            content.bases.push_back(candidates[candidate]);
                        }
                    }
                }
            }
            if (content.patch) {
                ++patched;
                patch_bytes += content.patch->stored;
                replaced_object_bytes += first.stored;
            }
            download_size_ += content.patch ? content.patch->stored : first.stored;
            // The record is moved out of the map here, so the continue has to skip the code below
            // that still uses it.
            missing_.push_back(std::move(content));
            continue;
        }
        // Every other path of the same content is a copy of the one just checked.
        for (std::size_t i = 1; i < content.entries.size(); ++i) {
            // Real copies rather than further links: two paths with one content may have different
            // modes, and a mode set through a link would reach the other path and the installed
            // file too.
            fs::copy_file(target, staged(manifest_.entries[content.entries[i]]), error);
            if (error) {
                return support::fail("cannot write {}: {}", staged(manifest_.entries[content.entries[i]]).string(),
                                     error.message());
            }
        }
        copied_files += content.entries.size();
        copied_bytes += first.size * content.entries.size();
    }
    logger()->info(
        "differential update: {} of {} files ({} bytes) taken from the installed app; {} objects of {} bytes to "
        "download, of the release's {}",
        copied_files, files, copied_bytes, missing_.size(), download_size_, release_bytes);
    if (patched > 0) {
        logger()->info("differential update: {} of them by patches from installed files, {} bytes instead of {}",
                       patched, patch_bytes, replaced_object_bytes);
    }
    return {};
}

// Gives the local file for a piece, either cut from a pack already or downloaded now. from_packs_
// is complete before the workers start and is just read afterwards, so it needs no lock.
support::Result<fs::path> TreeUpdate::obtain(const support::http::Client& client, const std::string& name,
                                             const std::string& url, std::uint64_t stored,
                                             support::Sender<download::FileProgress> progress)
{
    if (const auto packed = from_packs_.find(name); packed != from_packs_.end()) {
        return packed->second;
    }
    // One connection a piece: several pieces at once make the concurrency, within the budget.
    const download::PlanLimits one_part{.single_part_max = std::numeric_limits<std::uint64_t>::max()};
    // The leading dot makes the names begin with .object- or .patch-, which is what
    // remove_tree_leftovers looks for after a run that was cut off.
    const download::DownloadOptions options{
        .file_name = "." + name, .expected_size = stored, .size_is_bound = signed_release_, .resume = true};
    // The progress label is the 16 characters after the first dash:
    // "object-0123456789abcdef0123.zst" shows as "installer 0123456789abcdef". For a patch these
    // come from the digest it starts from.
    auto fetched = download::download_file("installer " + name.substr(name.find('-') + 1, 16), url, client, {},
                                           std::move(progress), cache_dir_, one_part, options);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    return fs::path(*fetched);
}

// Rebuilds one content from an installed file and a patch. The caller has to make sure that a
// patch was chosen. On failure a partial file may remain at the target, which fetch removes before
// it takes the object.
support::Result<void> TreeUpdate::patch(const support::http::Client& client, const Missing& missing,
                                        support::Sender<download::FileProgress> progress)
{
    const TreeEntry& first = manifest_.entries[missing.entries.front()];
    const parser::TreePatch& patch = *missing.patch;
    // The old digest, a dash and the new digest. fetch_packed builds the same name with "patch-"
    // in front as its key, so the two have to change together or obtain will not find packed
    // patches.
    const std::string name = patch.from + "-" + missing.sha256 + ".zst";
    // The old content is read again and checked: the installed file may have changed since.
    std::optional<std::string> reference;
    for (const fs::path& base : missing.bases) {
        if ((reference = read_content(base, patch.from_size, patch.from))) {
            break;
        }
    }
    // Checked before obtain, so no download is started for a patch that has nothing left to apply
    // to.
    if (!reference) {
        return support::fail("no installed file holds the content the patch {} starts from any more", name);
    }
    const auto file = obtain(client, "patch-" + name, urls_.patches + name, patch.stored, std::move(progress));
    if (!file) {
        return support::fail("the patch {} could not be downloaded: {}", name, file.error());
    }
    // The window has to reach back over the old content as well as the new, so both sizes count.
    const Decompressor decompressor = bounded_decompressor(patch.from_size, first.size);
    // zstd keeps a pointer to the prefix instead of a copy, and uses it for the next frame alone.
    // The old content therefore has to stay alive and unmoved until decode_into is done.
    const std::size_t referenced = ZSTD_DCtx_refPrefix(decompressor.get(), reference->data(), reference->size());
    const auto rebuilt = ZSTD_isError(referenced)
                             ? support::fail("{} cannot be applied: {}", name, ZSTD_getErrorName(referenced))
                             : decode_into(decompressor, *file, name, staged(first), first.size);
    // Removed whether or not the rebuild worked: the downloaded patch has no further use, and
    // after a failure the object is fetched instead.
    download::remove_resume_state(download::resume_state_path(*file));
    remove_file(*file);
    if (!rebuilt) {
        return std::unexpected(rebuilt.error());
    }
    if (*rebuilt != missing.sha256) {
        return support::fail("the patch {} does not give the content its name says", name);
    }
    return {};
}

// Gets many small pieces with a few range requests and cuts them into files of their own. It
// returns no error: a piece that does not arrive is missing from from_packs_, and obtain then
// downloads it by itself.
void TreeUpdate::fetch_packed(const support::http::Client& client, support::Sender<download::FileProgress> progress)
{
    struct Wanted {
        PackPiece piece;
        std::string name;
    };
    std::vector<Wanted> wanted;
    for (const Missing& missing : missing_) {
        const TreeEntry& first = manifest_.entries[missing.entries.front()];
        // Where a patch was chosen, its piece is the one wanted; if that patch is in no pack, the
        // object is not fetched ahead either, as it is needed only when the patch fails.
        if (missing.patch && missing.patch->packed) {
            wanted.push_back({{missing.patch->packed->pack, missing.patch->packed->offset, missing.patch->stored},
                              "patch-" + missing.patch->from + "-" + missing.sha256 + ".zst"});
        } else if (!missing.patch && first.packed) {
            wanted.push_back(
                {{first.packed->pack, first.packed->offset, first.stored}, "object-" + missing.sha256 + ".zst"});
        }
    }
    // A handful come as well one by one, resumable and from mirrors; packs pay off for many.
    if (wanted.size() <= most_pack_requests) {
        // Eight wanted pieces still go one by one; the ninth makes the packs worthwhile.
        return;
    }
    std::vector<PackPiece> pieces;
    for (const Wanted& item : wanted) {
        pieces.push_back(item.piece);
    }
    std::uint64_t received = 0;
    // Pieces at 0 to 10000 and 50000 to 60000 of one pack lie 40000 bytes apart, less than the gap
    // of 65536, so they share a range and the bytes between them are downloaded too.
    for (const PackRange& range : coalesce(std::move(pieces), pack_gap, most_pack_requests)) {
        const auto bytes = fetch_range(client, urls_.packs[range.pack], range, manifest_.packs[range.pack].size);
        if (!bytes) {
            // Those pieces come by themselves instead.
            logger()->info("the pack range {}-{} could not be downloaded: {}", range.start, range.end - 1,
                           bytes.error());
            continue;
        }
        // A running total over all ranges, including the bytes in the gaps between pieces.
        received += bytes->size();
        (void)progress.send({"installer packs", received});
        // Picks the pieces lying wholly inside this range, whose end is exclusive. For a range
        // from 1000 to 5000, a piece at offset 1200 with 300 bytes is cut from position 200 of
        // what arrived.
        for (const Wanted& item : wanted) {
            if (item.piece.pack != range.pack || item.piece.offset < range.start ||
                item.piece.offset + item.piece.size > range.end) {
                continue;
            }
            const fs::path path = cache_dir_ / ("." + item.name);
            auto file = create_file(path);
            // A file of that name left by an earlier run is replaced, not reused, since nothing
            // here says what it holds.
            if (!file && errno == EEXIST) {
                remove_file(path);
                file = create_file(path);
            }
            if (!file || support::write_all(file->get(), std::string_view(*bytes).substr(
                                                             item.piece.offset - range.start, item.piece.size)) != 0) {
                // A piece that was not written whole is deleted and stays out of the map, so
                // obtain downloads it separately.
                remove_file(path);
                continue;
            }
            // Entered after the whole write. The bytes are not hashed at this point; the digest of
            // the unpacked content is what fetch and patch compare.
            from_packs_.emplace(item.name, path);
        }
    }
}

// Brings in one missing content and puts it at all its paths. A failed patch is logged and
// replaced by the object; a failed object or copy fails the content and with it the update.
support::Result<void> TreeUpdate::fetch(const support::http::Client& client, const Missing& missing,
                                        support::Sender<download::FileProgress> progress)
{
    const TreeEntry& first = manifest_.entries[missing.entries.front()];
    const fs::path target = staged(first);
    bool rebuilt = false;
    if (missing.patch) {
        // The progress sender is passed as a copy, because the object's download below still needs
        // it when the patch fails.
        if (auto patched = patch(client, missing, progress); patched) {
            rebuilt = true;
        } else {
            // Any doubt about a patch costs its file's object, not the whole update.
            logger()->info("{}; the object is downloaded instead", patched.error());
            remove_file(target);
        }
    }
    if (!rebuilt) {
        const std::string name = missing.sha256 + ".zst";
        const auto object = obtain(client, "object-" + name, urls_.objects + name, first.stored, std::move(progress));
        if (!object) {
            return support::fail("the object {} could not be downloaded: {}", name, object.error());
        }
        const auto unpacked = unpack_object(*object, name, target, first.size);
        // Both go before the result is looked at, so a damaged object is not left in the cache for
        // a later run to resume.
        download::remove_resume_state(download::resume_state_path(*object));
        remove_file(*object);
        if (!unpacked) {
            return std::unexpected(unpacked.error());
        }
        if (*unpacked != missing.sha256) {
            return support::fail("the object {} does not hold the content its name says", name);
        }
    }
    // Starts at 1, as entry 0 is the target just written. These are copies for the same reason as
    // in seed: each path gets its own mode later.
    for (std::size_t i = 1; i < missing.entries.size(); ++i) {
        std::error_code error;
        fs::copy_file(target, staged(manifest_.entries[missing.entries[i]]), error);
        if (error) {
            return support::fail("cannot write {}: {}", staged(manifest_.entries[missing.entries[i]]).string(),
                                 error.message());
        }
    }
    return {};
}

// Downloads what seed left open, completes the tree and hands the stage over. It can succeed once
// for each update, as the stage is moved out at the end. When nothing is missing, no worker starts
// and it goes straight on to the links and modes.
support::Result<Stage> TreeUpdate::finish(support::Sender<download::FileProgress> progress)
{
    // One client for all objects: its copies share their kept-alive connections, one a worker.
    auto client = create_http_client(download_timeout_seconds, http_);
    if (!client) {
        return std::unexpected(client.error());
    }
    // The small pieces first, in a few requests; the rest arrive by themselves.
    fetch_packed(*client, progress);
    std::atomic<std::size_t> next = 0;
    std::mutex failure_mutex;
    std::optional<support::Error> failure;
    std::vector<support::Task<void>> workers;
    for (std::size_t worker = 0; worker < std::min(max_concurrent_objects, missing_.size()); ++worker) {
        // Each worker has its own copy of the sender and shares the rest of this frame by
        // reference, so no return may come before all of them are joined.
        workers.push_back(support::spawn([&, progress]() mutable {
            for (std::size_t index = next++; index < missing_.size(); index = next++) {
                {
                    // Looked at before each content, so after a failure the others finish the one
                    // in hand and take no more.
                    std::lock_guard lock(failure_mutex);
                    if (failure) {
                        return;
                    }
                }
                if (auto fetched = fetch(*client, missing_[index], progress); !fetched) {
                    std::lock_guard lock(failure_mutex);
                    // Keeps the failure recorded first; later ones are dropped.
                    if (!failure) {
                        failure = fetched.error();
                    }
                    return;
                }
            }
        }));
    }
    for (auto& worker : workers) {
        // A task can also fail as a task, apart from the errors that fetch returns, and that stops
        // the update as well.
        if (auto joined = worker.join(); !joined) {
            // The lock is still needed here, because workers later in the list may be running and
            // recording a failure of their own.
            std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = joined.error();
            }
        }
    }
    if (failure) {
        return std::unexpected(*failure);
    }
    // The modes and links have to be in place before check_tree, which compares them with the
    // manifest.
    if (auto completed = complete_tree(); !completed) {
        return std::unexpected(completed.error());
    }
    if (auto checked = check_tree(); !checked) {
        return std::unexpected(checked.error());
    }
    logger()->info("differential update complete: {} bytes downloaded", download_size_);
    return std::move(stage_);
}

// Does what has to wait until all contents are written: links, then final modes. Until then files
// and folders keep what they were created with, so a read-only mode from the release cannot block
// the writing.
support::Result<void> TreeUpdate::complete_tree()
{
    for (const TreeEntry& entry : manifest_.entries) {
        // Made after all files, so nothing staged earlier could have been written through one of
        // the tree's own links.
        if (entry.type == TreeEntry::Type::Symlink) {
            if (::symlink(entry.target.c_str(), staged(entry).c_str()) != 0) {
                return support::fail("cannot create the link {}: {}", staged(entry).string(), system_text());
            }
        } else if (entry.type == TreeEntry::Type::File && ::chmod(staged(entry).c_str(), entry.mode) != 0) {
            return support::fail("cannot set the mode of {}: {}", staged(entry).string(), system_text());
        }
    }
    // Folders last and deepest first, so a read-only one is never in the way of its contents.
    for (auto entry = manifest_.entries.rbegin(); entry != manifest_.entries.rend(); ++entry) {
        if (entry->type == TreeEntry::Type::Directory && ::chmod(staged(*entry).c_str(), entry->mode) != 0) {
            return support::fail("cannot set the mode of {}: {}", staged(*entry).string(), system_text());
        }
    }
    // The top folder is no entry of the manifest, so its mode is fixed here; it was created with
    // 0700.
    if (::chmod(stage_.staged().c_str(), 0755) != 0) {
        return support::fail("cannot set the mode of {}: {}", stage_.staged().string(), system_text());
    }
    return {};
}

// Walks the finished stage and matches it against the manifest in both directions: each item found
// has to be listed, and the count at the end shows whether a listed one is absent. It changes
// nothing.
support::Result<void> TreeUpdate::check_tree() const
{
    // Every entry as the manifest lists it, and nothing else: the contents were checked as written.
    std::map<std::string, const TreeEntry*, std::less<>> listed;
    for (const TreeEntry& entry : manifest_.entries) {
        listed.emplace(entry.path, &entry);
    }
    std::size_t seen = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(stage_.staged(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Made relative to the stage and written with forward slashes, the form in which it is
        // looked up among the manifest's paths.
        const std::string path = it->path().lexically_relative(stage_.staged()).generic_string();
        const auto found = listed.find(path);
        if (found == listed.end()) {
            return support::fail("the rebuilt bundle holds {}, which the release does not", path);
        }
        const TreeEntry& entry = *found->second;
        struct stat status{};
        // lstat describes a link itself, not what it points to; with stat, a link could pass as
        // the file or folder behind it.
        if (::lstat(it->path().c_str(), &status) != 0) {
            return support::fail("cannot read {}: {}", it->path().string(), system_text());
        }
        const bool type_matches = entry.type == TreeEntry::Type::Directory ? S_ISDIR(status.st_mode)
                                  : entry.type == TreeEntry::Type::File    ? S_ISREG(status.st_mode)
                                                                           : S_ISLNK(status.st_mode);
        if (!type_matches) {
            return support::fail("{} in the rebuilt bundle is not of its type in the release", path);
        }
        // Links are left out because complete_tree sets no mode for them, and their bits are
        // whatever the system gives.
        if (entry.type != TreeEntry::Type::Symlink && (status.st_mode & 07777) != entry.mode) {
            return support::fail("{} in the rebuilt bundle has the mode {:o}, not {:o}", path, status.st_mode & 07777,
                                 entry.mode);
        }
        if (entry.type == TreeEntry::Type::File && static_cast<std::uint64_t>(status.st_size) != entry.size) {
            return support::fail("{} in the rebuilt bundle has {} bytes, not {}", path, status.st_size, entry.size);
        }
        // When the link cannot be read, the path comes back empty and fails the comparison like a
        // wrong target.
        if (entry.type == TreeEntry::Type::Symlink && fs::read_symlink(it->path(), error).string() != entry.target) {
            return support::fail("the link {} in the rebuilt bundle does not hold its target", path);
        }
        ++seen;
    }
    if (error) {
        return support::fail("cannot read the rebuilt bundle: {}", error.message());
    }
    // Each path seen is distinct and listed, so equal counts mean that none is absent, and the
    // subtraction cannot go below zero. With 120 entries and 118 seen, the message says 2.
    if (seen != manifest_.entries.size()) {
        return support::fail("the rebuilt bundle lacks {} of the release's entries", manifest_.entries.size() - seen);
    }
    // A linked file is the installed one under a second name: whoever still holds it open could
    // have written to it since, so it and its copies are read again.
    std::set<std::string, std::less<>> linked;
    for (const std::size_t index : linked_) {
        linked.insert(manifest_.entries[index].sha256);
    }
    for (const TreeEntry& entry : manifest_.entries) {
        // Matched by digest rather than by path, which takes in the copies made from a linked
        // file: one copied after a late write would hold the changed bytes too.
        if (entry.type == TreeEntry::Type::File && linked.contains(entry.sha256)) {
            const auto hash = hash_in_place(staged(entry), entry.size);
            // A file whose length changed gives an empty string here, which differs from the
            // listed digest and is refused in the same way.
            if (!hash || *hash != entry.sha256) {
                return support::fail("{} in the rebuilt bundle changed after it was checked", entry.path);
            }
        }
    }
    return {};
}

// Clears what interrupted updates left in the cache folder, recognised by name alone: pieces and
// their companions with one or two leading dots, and the manifest with anything whose name begins
// like its dotted form. It must not run beside an update using the same folder, whose files it
// would take. A folder that cannot be opened gives an empty walk, and nothing happens.
void remove_tree_leftovers(const fs::path& cache_dir)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cache_dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".object-") || name.starts_with("..object-") || name.starts_with(".patch-") ||
            name.starts_with("..patch-") || name == "installer.tree.json" || name.starts_with(".installer.tree.json")) {
            remove_file(entry.path());
        }
    }
}

} // namespace installer
