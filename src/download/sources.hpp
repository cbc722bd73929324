// The places one file can be fetched from: its URL first, then the mirrors the feed lists for the
// same bytes. Shared by the parts of one download; any thread. A source that failed a range (an
// error status, a page instead of the file, a broken or stalled body, a wrong piece) gives way to
// the next; ranges started later go to the fastest source still in good standing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

class Sources {
public:
    // `urls` in the feed's order, the file's own URL first; never empty.
    explicit Sources(std::vector<std::string> urls);

    [[nodiscard]] std::size_t size() const { return urls_.size(); }
    [[nodiscard]] const std::string& url(std::size_t index) const { return urls_[index]; }
    [[nodiscard]] std::optional<std::size_t> index_of(std::string_view url) const;
    // Where a source is, for the log: scheme://host[:port], never its path, user or password.
    [[nodiscard]] std::string describe(std::size_t index) const;

    // The source for a range's next attempt: of those that failed least, the fastest measured
    // (one never measured counts as slowest), else the first in the feed's order.
    [[nodiscard]] std::size_t pick() const;
    void failed(std::size_t index);
    // `bytes` arrived from the source in `elapsed`.
    void delivered(std::size_t index, std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

private:
    struct Standing {
        unsigned failures = 0;
        double bytes_per_second = 0; // 0: not measured
    };

    std::vector<std::string> urls_;
    mutable std::mutex mutex_;
    std::vector<Standing> standing_;
};

// Where a URL is, as Sources::describe gives it.
[[nodiscard]] std::string describe_source(std::string_view url);

} // namespace download
