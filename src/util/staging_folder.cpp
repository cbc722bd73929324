/*
 * Creates uniquely named folders that are deleted with their owning object, and offers small
 * folder queries that report through return values. The owned path is the only state: a move hands
 * it over and leaves the source empty, and an empty path means there is nothing to delete. The two
 * path tests look at the entry itself and do not follow a link in its last component.
 */
#include "util/staging_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "support/log.hpp"
#include "util/log_target.hpp"

namespace util {

namespace fs = std::filesystem;

support::Result<StagingFolder> StagingFolder::create(const fs::path& parent, const std::string& prefix)
{
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X's in the string itself, so `pattern` holds the real name
    // afterwards. The folder is created with access for its owner only.
    if (::mkdtemp(pattern.data()) == nullptr) {
        // errno is read first, before another call can change it.
        const std::error_code error(errno, std::system_category());
        if (support::is_disk_full(error)) {
            return std::unexpected(support::disk_full_error(parent.string()));
        }
        return support::fail("cannot create a staging folder in {}: {}", parent.string(), error.message());
    }
    return StagingFolder(fs::path(pattern));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {}))
{
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept
{
    if (this != &other) {
        // The folder held so far is deleted before its path is overwritten, as nothing else would
        // remember it.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

StagingFolder::~StagingFolder()
{
    remove();
}

void StagingFolder::remove() noexcept
{
    if (path_.empty()) {
        return;
    }
    std::error_code error;
    // A folder that has already been renamed away is no error here: remove_all just finds nothing
    // to remove.
    fs::remove_all(path_, error);
    // Harmless where it is: hidden, and removed by the next run.
    if (error) {
        support::log::get(log_target)->error("failed to remove staging folder {}: {}", path_.string(), error.message());
    }
}

support::Result<std::vector<std::string>> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // Stepping with increment(error) keeps a read failure from throwing. It ends the loop, and the
    // check below then discards the partial list.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    if (error) {
        return support::fail("cannot read {}: {}", folder.string(), error.message());
    }
    return names;
}

bool exists_at(const std::filesystem::path& path)
{
    std::error_code ignored;
    // A status that cannot be read counts as nothing there.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

bool is_real_directory(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored));
}

} // namespace util
