/*
 * Turns a Receipt into JSON, writes it, and works out the tree hash that one of its members
 * carries. The hash takes two passes: the walk gathers the paths first, then they are sorted and
 * hashed one after another, so the order in which the file system lists a folder has no influence.
 * A walk that breaks off or a file that cannot be read makes the hash absent instead of partial.
 */
#include "install/receipt.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "support/file_write.hpp"
#include "support/sha256.hpp"
#include "util/machine.hpp"
#include "util/paths.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::optional<support::Sha256Digest> file_sha256(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    support::Sha256 hasher;
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and fails the stream, so gcount() decides whether a
    // tail is left to hash. A file of 100000 bytes gives 65536, then 34464 from the failed read,
    // then 0, which ends the loop.
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
        hasher.add(std::span<const char>(buffer.data(), static_cast<std::size_t>(file.gcount())));
    }
    if (file.bad()) {
        return std::nullopt;
    }
    return hasher.finish();
}

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value)
{
    // Both arms are spelled as JSON so that they share one type; an absent value keeps its key,
    // with null.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json to_json(const Receipt& receipt)
{
    return {
        {"version", or_null(receipt.version)},
        {"feedVersion", receipt.feed_version},
        {"feedSerial", or_null(receipt.feed_serial)},
        {"rootVersion", or_null(receipt.root_version)},
        {"bundleTreeSha256", or_null(receipt.bundle_tree_sha256)},
        {"time", receipt.time},
        {"result", receipt.result},
        {"exitCode", receipt.exit_status},
        {"policySource", receipt.policy_source},
    };
}

std::optional<std::string> bundle_tree_hash(const fs::path& bundle)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(bundle, error))) {
        return std::nullopt;
    }
    std::vector<fs::path> entries;
    for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    if (error) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, fs::path>> named;
    named.reserve(entries.size());
    for (const auto& entry : entries) {
        named.emplace_back(entry.lexically_relative(bundle).generic_string(), entry);
    }
    // Names are compared as strings, not as paths: "a-b" comes before "a/b" here, whereas paths
    // compare part by part and would put "a/b" first.
    std::ranges::sort(named);
    support::Sha256 tree;
    for (const auto& [name, path] : named) {
        struct stat status{};
        if (::lstat(path.c_str(), &status) != 0) {
            return std::nullopt;
        }
        // A file Contents/run with mode 0755 is hashed as its name, NUL, "f755", NUL, 64 hex
        // digits and NUL; a folder has kind "d" and empty content.
        std::string content;
        char kind = 'o';
        if (S_ISREG(status.st_mode)) {
            const auto digest = file_sha256(path);
            if (!digest) {
                return std::nullopt;
            }
            kind = 'f';
            content = support::to_hex(*digest);
        } else if (S_ISLNK(status.st_mode)) {
            kind = 'l';
            content = fs::read_symlink(path, error).string();
        } else if (S_ISDIR(status.st_mode)) {
            kind = 'd';
        }
        // NUL cannot occur in a path, so no two listings read the same.
        const std::string line =
            fmt::format("{}{}{}{:o}{}{}{}", name, '\0', kind, status.st_mode & 07777, '\0', content, '\0');
        tree.add(std::string_view(line));
    }
    return support::to_hex(tree.finish());
}

support::Result<void> write_receipt(const fs::path& folder, const Receipt& receipt)
{
    if (auto made = util::make_dir_exist(folder); !made) {
        return std::unexpected(made.error());
    }
    // Without the replace handler, dump() would throw on a string that is not valid UTF-8.
    return support::write_file_atomically(
        folder / receipt_name, to_json(receipt).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
        0644);
}

fs::path system_receipt_dir(std::string_view app_name)
{
    return util::system_data_dir() / std::string(app_name);
}

std::string utc_now()
{
    // Cut to whole seconds, since %S would otherwise print a fraction.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

} // namespace installer
