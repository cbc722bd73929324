/*
 * Ranks the sources of one download by how they have behaved. The parts report through failed and
 * delivered, which update the record at a source's index, and pick compares those records to
 * choose the next source. An index means the same place in urls_ and standing_, and the methods
 * that take one do not check its range.
 */
#include "download/sources.hpp"

#include <fmt/format.h>

#include "support/url.hpp"

namespace download {

// The size comes from urls_, not from the moved-from parameter, so urls_ must stay declared before
// standing_.
Sources::Sources(std::vector<std::string> urls) : urls_(std::move(urls)), standing_(urls_.size())
{
}

std::optional<std::size_t> Sources::index_of(std::string_view url) const
{
    for (std::size_t index = 0; index < urls_.size(); ++index) {
        if (urls_[index] == url) {
            return index;
        }
    }
    return std::nullopt;
}

std::string Sources::describe(std::size_t index) const
{
    return describe_source(urls_[index]);
}

std::size_t Sources::pick() const
{
    std::lock_guard lock(mutex_);
    std::size_t best = 0;
    for (std::size_t index = 1; index < standing_.size(); ++index) {
        const Standing& candidate = standing_[index];
        const Standing& current = standing_[best];
        // Failures outrank speed: an unmeasured source with 0 failures beats one with 1 failure at
        // 9 MB/s. Strict comparisons keep the lower index on a tie.
        if (candidate.failures != current.failures) {
            if (candidate.failures < current.failures) {
                best = index;
            }
            continue;
        }
        if (candidate.bytes_per_second > current.bytes_per_second) {
            best = index;
        }
    }
    return best;
}

void Sources::failed(std::size_t index)
{
    std::lock_guard lock(mutex_);
    ++standing_[index].failures;
}

void Sources::delivered(std::size_t index, std::uint64_t bytes, std::chrono::steady_clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Zero time would divide by zero, and a rate of 0 would read as not measured.
    if (bytes == 0 || seconds <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    Standing& standing = standing_[index];
    // For example, 4 MB/s on record and 8 MB/s now give (4 + 8 * 3) / 4 = 7 MB/s.
    const double rate = static_cast<double>(bytes) / seconds;
    // The latest measure counts most, the earlier ones still steady it.
    standing.bytes_per_second = standing.bytes_per_second == 0 ? rate : (standing.bytes_per_second + rate * 3) / 4;
}

std::string describe_source(std::string_view url)
{
    const auto parsed = support::Url::parse(url);
    if (!parsed) {
        return "an unusable address";
    }
    return parsed->port() ? fmt::format("{}://{}:{}", parsed->scheme(), parsed->host(), *parsed->port())
                          : fmt::format("{}://{}", parsed->scheme(), parsed->host());
}

} // namespace download
