/*
 * Reads the policy file after checking that nobody but the given owners could have altered it. The
 * path is judged first, the file and then each folder up to the root; the opened descriptor is
 * judged once more, and the content is read from that descriptor. The JSON object is then split
 * into pairs of key and JSON text, whose meaning is left to the caller. Of the failures, just a
 * missing file counts as "no policy"; the others are errors, so a damaged or refused policy is not
 * mistaken for none.
 */
#include "install/policy_file.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/file_descriptor.hpp"

namespace installer {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t policy_size_limit = 1 << 20;

// Why `status` (of `path`, the policy file itself or a folder above it) could have been changed by
// someone the administrator did not trust; nothing when it could not.
std::optional<std::string> untrusted(const fs::path& path, const struct stat& status, bool is_file,
                                     const std::vector<uid_t>& owners)
{
    // Works because the path checks use lstat, which describes the link itself; stat would
    // describe its target and this test could not match.
    if (S_ISLNK(status.st_mode)) {
        return fmt::format("{} is a symbolic link", path.string());
    }
    if (is_file ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) {
        return fmt::format("{} is not a {}", path.string(), is_file ? "regular file" : "folder");
    }
    if (std::find(owners.begin(), owners.end(), status.st_uid) == owners.end()) {
        return fmt::format("{} is owned by user {}, not by root", path.string(), status.st_uid);
    }
    // Others may add to a sticky folder, but not replace or remove what root put there.
    const bool sticky_folder = !is_file && (status.st_mode & S_ISVTX) != 0;
    // A file with mode 0644 passes and 0664 is refused. A folder with mode 1777 passes, while 0777
    // is refused for want of the sticky bit.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
        return fmt::format("{} is writable by others than its owner", path.string());
    }
    return std::nullopt;
}

} // namespace

support::Result<std::optional<util::ManagedSettings>> read_policy_file(const fs::path& folder,
                                                                       const std::string& domain,
                                                                       const std::vector<uid_t>& owners)
{
    const fs::path file = folder / domain / "policy.json";
    struct stat status{};
    if (::lstat(file.c_str(), &status) != 0) {
        // ENOTDIR means that a part of the path above the file is no folder, so the file cannot
        // exist either. Other errors, such as EACCES, are reported, since a policy may be there.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return support::fail("cannot read the policy file {}: {}", file.string(),
                             std::system_category().message(errno));
    }
    if (const auto why = untrusted(file, status, true, owners)) {
        return support::fail("the policy file {} is refused: {}", file.string(), *why);
    }
    // For /etc/xdg/d/policy.json this checks /etc/xdg/d, /etc/xdg, /etc and /. The root is its own
    // parent, which ends the loop. `folder` has to be absolute: a relative one climbs to an empty
    // path, where lstat fails and the read is refused.
    for (fs::path above = file.parent_path();; above = above.parent_path()) {
        struct stat folder_status{};
        if (::lstat(above.c_str(), &folder_status) != 0) {
            return support::fail("cannot read the policy file {}: {}: {}", file.string(), above.string(),
                                 std::system_category().message(errno));
        }
        if (const auto why = untrusted(above, folder_status, false, owners)) {
            return support::fail("the policy file {} is refused: {}", file.string(), *why);
        }
        if (above == above.parent_path()) {
            break;
        }
    }
    // What is read is what was checked: the open follows no link, and the file opened is judged again.
    const support::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened{};
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &opened) != 0) {
        return support::fail("cannot read the policy file {}: {}", file.string(),
                             std::system_category().message(errno));
    }
    if (const auto why = untrusted(file, opened, true, owners)) {
        return support::fail("the policy file {} is refused: {}", file.string(), *why);
    }
    // Checked before the buffer is allocated, so the file's size cannot demand more memory than
    // the limit. Exactly 1 MiB still passes.
    if (opened.st_size > static_cast<off_t>(policy_size_limit)) {
        return support::fail("the policy file {} is larger than 1 MiB", file.string());
    }
    std::string text(static_cast<std::size_t>(opened.st_size), '\0');
    std::size_t got = 0;
    // read may return less than was asked, so it is repeated until the size seen by fstat is
    // filled. A return of 0 before that means the file has shrunk, which is an error. An empty
    // file skips the loop and fails in the parser.
    while (got < text.size()) {
        const ssize_t count = ::read(descriptor.get(), text.data() + got, text.size() - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return support::fail("cannot read the policy file {}", file.string());
        }
        got += static_cast<std::size_t>(count);
    }
    try {
        const auto document = nlohmann::json::parse(text);
        if (!document.is_object()) {
            return support::fail("the policy file {} is not a JSON object", file.string());
        }
        util::ManagedSettings settings{file.string(), {}};
        for (const auto& [key, value] : document.items()) {
            // dump gives JSON text again, so a string keeps its quotes and parse_policy can still
            // tell "true" from true.
            settings.values.emplace_back(key, value.dump());
        }
        return settings;
    } catch (const nlohmann::json::parse_error& failure) {
        // The parser's own text quotes the file, which may hold a password.
        return support::fail("the policy file {} is not valid JSON (at byte {})", file.string(), failure.byte);
    } catch (const nlohmann::json::exception&) {
        return support::fail("the policy file {} is not valid JSON", file.string());
    }
}

} // namespace installer
