/*
 * Checks an installed app against the tree manifest of its release and lists every path that
 * differs. verify_installed loads the kept release description, fetches the manifest if none was
 * kept, and passes it to check_installed_tree. That walks the bundle once with lstat, strikes off
 * the paths the manifest names while comparing type, mode, size and link target, and leaves the
 * file contents to contents_match, which hashes them on several threads. What is left of the walk
 * at the end is extra. Differences are a result and not a failure; a failure means the check could
 * not be made.
 */
#include "install/verify.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "download/download.hpp"
#include "install/http_client.hpp"
#include "install/log_target.hpp"
#include "support/file_descriptor.hpp"
#include "support/log.hpp"
#include "support/sha256.hpp"
#include "support/task.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using parser::TreeEntry;

// Each worker has its own buffer of this size, so eight workers take 8 MiB.
constexpr std::size_t read_size = 1 << 20;
constexpr std::uint64_t manifest_timeout_seconds = 90;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

std::string_view type_name(TreeEntry::Type type)
{
    switch (type) {
        case TreeEntry::Type::Directory:
            return "a folder";
        case TreeEntry::Type::File:
            return "a file";
        case TreeEntry::Type::Symlink:
            return "a link";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "an entry";
}

bool has_type(const struct stat& status, TreeEntry::Type type)
{
    // status has to come from lstat: stat would follow a link and report its target's type, so no
    // link would be recognised.
    switch (type) {
        case TreeEntry::Type::Directory:
            return S_ISDIR(status.st_mode);
        case TreeEntry::Type::File:
            return S_ISREG(status.st_mode);
        case TreeEntry::Type::Symlink:
            return S_ISLNK(status.st_mode);
    }
    return false;
}

// Every path under `root` with what lstat says of it; links are never followed, and a folder that
// cannot be listed is itself listed with `unlisted`.
void list_tree(const fs::path& root, const std::string& prefix, std::map<std::string, struct stat>& found,
               std::map<std::string, std::string>& unlisted)
{
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Paths are relative to the bundle and joined with "/", so that they can be looked up by
        // the manifest's paths. The root's own children get no leading slash.
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat status{};
        if (::lstat(it->path().c_str(), &status) != 0) {
            unlisted[path] = std::system_category().message(errno);
            continue;
        }
        // A folder is entered here before it is listed, so one whose listing fails is in both
        // maps, and the caller has to remove it from found.
        found[path] = status;
        if (S_ISDIR(status.st_mode)) {
            list_tree(it->path(), path, found, unlisted);
        }
    }
    // Covers a folder that could not be opened and one whose listing broke off; in the second
    // case, the entries seen before the break stay in found. The root has no relative path and is
    // named ".".
    if (error) {
        unlisted[prefix.empty() ? "." : prefix] = error.message();
    }
}

// The SHA-256 of the file at `path`, read once; nothing when it cannot be read or is not `size`
// bytes any more.
std::optional<std::string> content_hash(const fs::path& path, std::uint64_t size, std::vector<char>& buffer)
{
    // A file swapped for a link since the walk fails to open here and counts as unreadable, so
    // nothing outside the bundle is hashed through its last name.
    support::FileDescriptor input(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!input.valid()) {
        return std::nullopt;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    support::Sha256 hash;
    std::uint64_t read = 0;
    for (;;) {
        // The buffer must not be empty: a read of 0 bytes would look like the end of the file.
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        read += static_cast<std::uint64_t>(count);
        // Stops at the first excess, so that a file growing while it is read cannot keep the loop
        // going.
        if (read > size) {
            return std::nullopt;
        }
        hash.add(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
    }
    // A file that became shorter gives nothing as well. An empty file ends at its first read with
    // 0 == 0 and gets the hash of no bytes.
    return read == size ? std::optional(support::to_hex(hash.finish())) : std::nullopt;
}

// The contents of `files` (manifest entries) hashed on every core, largest first so that one big
// file does not end the run alone; true where a content is the manifest's.
std::vector<char> contents_match(const fs::path& bundle, const std::vector<const TreeEntry*>& files)
{
    // Positions are sorted instead of the entries, so the results can be written back in the order
    // of files. For sizes 5, 90 and 20 the order is 1, 2, 0.
    std::vector<std::size_t> order(files.size());
    for (std::size_t index = 0; index < order.size(); ++index) {
        order[index] = index;
    }
    std::ranges::stable_sort(order, std::greater{}, [&](std::size_t index) { return files[index]->size; });
    // char and not bool, because a vector of bool packs its elements into shared bytes, and
    // workers writing neighbouring results would then race.
    std::vector<char> matches(files.size(), 0);
    std::atomic<std::size_t> next = 0;
    // hardware_concurrency may return 0, hence the lower bound of one. The number of files is the
    // upper bound: eight cores and three files give three workers, and no files give none.
    const std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
    std::vector<support::Task<void>> tasks;
    for (std::size_t worker = 0; worker < workers; ++worker) {
        tasks.push_back(support::spawn([&] {
            std::vector<char> buffer(read_size);
            // The atomic increment gives each position to exactly one worker; a worker ends when
            // it draws one past the end.
            for (std::size_t at = next++; at < order.size(); at = next++) {
                const TreeEntry& entry = *files[order[at]];
                const auto hash = content_hash(bundle / fs::path(entry.path), entry.size, buffer);
                // A file that could not be read counts as not matching, the same as one with
                // another hash.
                matches[order[at]] = hash && *hash == entry.sha256 ? 1 : 0;
            }
        }));
    }
    // The workers use this function's locals by reference, so all of them must end before it
    // returns.
    for (auto& task : tasks) {
        (void)task.join();
    }
    return matches;
}

bool inside_any(const std::string& path, const std::vector<std::string>& folders)
{
    return std::ranges::any_of(folders, [&](const std::string& folder) {
        // The slash keeps names that merely begin alike apart: "lib/x" is inside "lib", while
        // "library" and "lib" itself are not. The length test comes first so that the index stays
        // within the path.
        return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
    });
}

// The manifest the kept feed names, fetched once and kept with the description: an installation
// from the archive does not fetch it. Checked against the signed digest before it is kept.
support::Result<void> fetch_kept_manifest(const Run& run, const fs::path& data_dir, InstalledRelease& release)
{
    if (!release.installer.tree.given()) {
        return support::fail(support::FailureKind::signature,
                             "the installed release {} has no tree manifest to check the app against",
                             release.kept.version);
    }
    const auto cache_dir = run.cache_dir();
    auto client = create_http_client(manifest_timeout_seconds, run.http);
    if (!cache_dir || !client) {
        return std::unexpected(!cache_dir ? cache_dir.error() : client.error());
    }
    std::error_code error;
    fs::create_directories(*cache_dir, error);
    auto [sender, receiver] = support::make_channel<download::FileProgress>(100);
    // Nobody shows this progress, but the channel holds 100 messages at most, so a task empties it
    // to keep the download from waiting on a full one. The sender is moved into the download, and
    // the loop ends once it is gone.
    auto drained = support::spawn([receiver = std::move(receiver)]() mutable {
        while (receiver.receive()) {
        }
    });
    const download::DownloadOptions options{.file_name = "installed.tree.json"};
    const auto path = download::download_file("installed tree", release.installer.tree.url, *client, {},
                                              std::move(sender), *cache_dir, {}, options);
    (void)drained.join();
    if (!path) {
        return support::fail(support::FailureKind::feed, "the installed release's tree manifest could not be had: {}",
                             path.error());
    }
    std::ifstream input(*path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    input.close();
    // Removed before the text is judged, so a manifest that fails the digest does not stay in the
    // cache folder. From here on the text in memory is used.
    fs::remove(*path, error);
    // The digest is checked on the raw bytes before they are parsed, so the parser sees only what
    // the feed vouches for.
    if (!matches_tree_digest(text, release.installer.tree)) {
        return support::fail(support::FailureKind::signature,
                             "the installed release's tree manifest does not match its feed's digest");
    }
    auto manifest = parser::parse_tree_manifest(text);
    if (!manifest) {
        return std::unexpected(support::Error(manifest.error()).or_kind(support::FailureKind::signature));
    }
    release.manifest = std::move(*manifest);
    release.kept.tree_manifest = std::move(text);
    // A failed save is only logged: release already holds the manifest, and this check can go on
    // with it.
    if (auto kept = keep_release_description(data_dir, release.kept); !kept) {
        logger()->info("the tree manifest is not kept: {}", kept.error());
    }
    return {};
}

} // namespace

TreeCheck check_installed_tree(const fs::path& bundle, const parser::TreeManifest& manifest)
{
    TreeCheck check;
    struct stat root{};
    // lstat makes a link in the bundle's place count as not installed, even when it leads to a
    // folder.
    if (::lstat(bundle.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
        check.differences.push_back({".", "the app is not installed"});
        return check;
    }
    std::map<std::string, struct stat> found;
    std::map<std::string, std::string> unlisted;
    list_tree(bundle, "", found, unlisted);
    // If the root itself cannot be listed in full, the check ends here; otherwise everything not
    // listed would be reported as missing.
    if (const auto root_error = unlisted.find("."); root_error != unlisted.end()) {
        check.differences.push_back({".", "cannot be read: " + root_error->second});
        return check;
    }

    // Below a folder that is missing, not a folder or unreadable, only the folder is reported.
    std::vector<std::string> gone;
    for (const auto& [path, why] : unlisted) {
        check.differences.push_back({path, "cannot be read: " + why});
        gone.push_back(path);
        // Taken out of found so that it is not compared again or reported a second time as extra.
        found.erase(path);
    }
    std::vector<const TreeEntry*> to_read;
    std::vector<std::size_t> read_at; // where each content's difference would go
    std::vector<std::optional<TreeDifference>> ordered;
    for (const TreeEntry& entry : manifest.entries) {
        // gone grows during this loop, so a folder's entry has to come before those below it. With
        // "a" missing and then "a/b" in the manifest, only "a" is reported.
        if (inside_any(entry.path, gone)) {
            found.erase(entry.path);
            continue;
        }
        const auto at = found.find(entry.path);
        if (at == found.end()) {
            if (unlisted.contains(entry.path)) {
                continue;
            }
            ordered.push_back(TreeDifference{entry.path, "missing"});
            if (entry.type == TreeEntry::Type::Directory) {
                gone.push_back(entry.path);
            }
            continue;
        }
        // Copied, because erasing the entry on the next line invalidates the iterator.
        const struct stat status = at->second;
        found.erase(at);
        if (!has_type(status, entry.type)) {
            ordered.push_back(TreeDifference{entry.path, fmt::format("is not {}", type_name(entry.type))});
            if (entry.type == TreeEntry::Type::Directory) {
                gone.push_back(entry.path);
            }
            continue;
        }
        // The mask takes in the set-user-ID, set-group-ID and sticky bits besides the nine
        // permissions. Links are left out, as their own mode has no portable meaning.
        if (entry.type != TreeEntry::Type::Symlink && (status.st_mode & 07777) != entry.mode) {
            ordered.push_back(
                TreeDifference{entry.path, fmt::format("has mode {:o}, not {:o}", status.st_mode & 07777, entry.mode)});
            continue;
        }
        if (entry.type == TreeEntry::Type::Symlink) {
            std::error_code error;
            // The target is compared as text and not resolved, so a link to a path that does not
            // exist still passes when the manifest names the same target.
            const auto target = fs::read_symlink(bundle / fs::path(entry.path), error);
            if (error || target.string() != entry.target) {
                ordered.push_back(TreeDifference{
                    entry.path,
                    fmt::format("links to {}, not {}", error ? error.message() : target.string(), entry.target)});
            }
        } else if (entry.type == TreeEntry::Type::File) {
            // The size from the walk is compared first, which saves reading a file that cannot
            // match.
            if (static_cast<std::uint64_t>(status.st_size) != entry.size) {
                ordered.push_back(
                    TreeDifference{entry.path, fmt::format("has {} bytes, not {}", status.st_size, entry.size)});
                continue;
            }
            to_read.push_back(&entry);
            // An empty slot is kept for the result that comes later, so that content differences
            // appear in the manifest's order among the others. With two differences so far, the
            // file gets slot 2, which is filled if its hash differs and skipped if not.
            read_at.push_back(ordered.size());
            ordered.emplace_back();
            check.bytes += entry.size;
        }
    }
    const auto matches = contents_match(bundle, to_read);
    check.files = to_read.size();
    for (std::size_t index = 0; index < to_read.size(); ++index) {
        if (!matches[index]) {
            ordered[read_at[index]] = TreeDifference{to_read[index]->path, "differs in content"};
        }
    }
    for (auto& difference : ordered) {
        if (difference) {
            check.differences.push_back(std::move(*difference));
        }
    }
    // What the release does not hold; below an extra folder, only the folder.
    std::vector<std::string> extra;
    // The map is sorted and a path sorts after any path it begins with, so an extra folder is met
    // before its contents and hides them.
    for (const auto& [path, status] : found) {
        if (inside_any(path, extra) || inside_any(path, gone)) {
            continue;
        }
        check.differences.push_back({path, "is not part of the release"});
        if (S_ISDIR(status.st_mode)) {
            extra.push_back(path);
        }
    }
    return check;
}

support::Result<InstalledCheck> verify_installed(const Run& run)
{
    if (!run.trust) {
        return std::unexpected(run.trust.error());
    }
    if (!run.data_dir) {
        return std::unexpected(support::Error(run.data_dir.error()).or_kind(support::FailureKind::feed));
    }
    const auto bundle = run.bundle();
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    auto release = load_installed_release(*run.data_dir, *run.trust);
    if (!release) {
        return std::unexpected(release.error());
    }
    if (!release->manifest) {
        if (auto fetched = fetch_kept_manifest(run, *run.data_dir, *release); !fetched) {
            return std::unexpected(fetched.error());
        }
    }
    logger()->info("checking {} against the installed release {}", bundle->string(), release->kept.version);
    // The release is moved first, so the manifest is read from result below. It is set by then:
    // either it was kept or the fetch above has filled it.
    InstalledCheck result{.release = std::move(*release)};
    result.tree = check_installed_tree(*bundle, *result.release.manifest);
    logger()->info("{} contents read, {} bytes; {} paths differ", result.tree.files, result.tree.bytes,
                   result.tree.differences.size());
    for (const auto& difference : result.tree.differences) {
        logger()->info("differs: {}: {}", difference.path, difference.what);
    }
    return result;
}

} // namespace installer
