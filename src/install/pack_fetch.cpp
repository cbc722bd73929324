/*
 * Plans and makes the HTTP requests for pieces of pack files. coalesce turns a list of pieces into
 * sorted ranges that do not overlap within a pack, trading extra bytes for fewer requests.
 * fetch_range then gets one such range and accepts only an answer that fits it.
 */
#include "install/pack_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace installer {

std::vector<PackRange> coalesce(std::vector<PackPiece> pieces, std::uint64_t gap, std::size_t most)
{
    // Sorting by pack and offset brings mergeable pieces side by side, so one look at the last
    // range is enough. With a gap of 10, 0-100 and 105-200 become 0-200.
    std::ranges::sort(pieces, {}, [](const PackPiece& piece) { return std::pair{piece.pack, piece.offset}; });
    std::vector<PackRange> ranges;
    for (const PackPiece& piece : pieces) {
        const std::uint64_t end = piece.offset + piece.size;
        if (!ranges.empty() && ranges.back().pack == piece.pack && piece.offset <= ranges.back().end + gap) {
            // A piece may lie inside the range already built, so the end must not move back.
            ranges.back().end = std::max(ranges.back().end, end);
        } else {
            ranges.push_back({piece.pack, piece.offset, end});
        }
    }
    // Over budget: the smallest gap costs the fewest extra bytes to close, as long as what is
    // fetched in vain stays within the bytes needed (or a MiB): more requests beat a larger download.
    std::uint64_t needed = 0;
    for (const PackRange& range : ranges) {
        needed += range.end - range.start;
    }
    std::uint64_t wasted = 0;
    while (ranges.size() > most) {
        std::size_t closest = ranges.size();
        std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t index = 0; index + 1 < ranges.size(); ++index) {
            // Ranges of one pack are sorted and apart, so the subtraction does not wrap. On a tie
            // the earlier pair is closed.
            if (ranges[index].pack == ranges[index + 1].pack &&
                ranges[index + 1].start - ranges[index].end < smallest) {
                smallest = ranges[index + 1].start - ranges[index].end;
                closest = index;
            }
        }
        // Stops when no two neighbours share a pack, which can leave more than most, or when the
        // waste would pass the larger of needed and 1 MiB: with 3 MiB needed and 2.5 wasted, a gap
        // of 0.6 stays open.
        if (closest == ranges.size() || wasted + smallest > std::max<std::uint64_t>(needed, 1 << 20)) {
            break;
        }
        wasted += smallest;
        ranges[closest].end = std::max(ranges[closest].end, ranges[closest + 1].end);
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
    }
    return ranges;
}

namespace {

// The first byte a 206's `Content-Range: bytes FIRST-LAST/TOTAL` says it holds.
std::optional<std::uint64_t> range_start(std::string_view header)
{
    if (!header.starts_with("bytes ")) {
        return std::nullopt;
    }
    header.remove_prefix(6);
    std::uint64_t first = 0;
    const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), first);
    if (error != std::errc() || end == header.data() + header.size() || *end != '-') {
        return std::nullopt;
    }
    return first;
}

} // namespace

support::Result<std::string> fetch_range(const support::http::Client& client, const std::string& url,
                                         const PackRange& range, std::uint64_t pack_size)
{
    if (range.end <= range.start || range.end > pack_size) {
        return support::fail("the range {}-{} lies outside the pack's {} bytes", range.start, range.end, pack_size);
    }
    // Bounded by the whole pack and not by the range, because the 200 case below needs room for
    // all of it.
    support::http::BoundedBody body(pack_size);
    // HTTP ranges include their last byte: 100 up to 200 is asked for as bytes=100-199. The check
    // above keeps the subtraction from wrapping at zero.
    const support::http::Request request{
        .url = url, .headers = {{"Range", fmt::format("bytes={}-{}", range.start, range.end - 1)}}};
    const auto head = client.send(request, {}, body.handler());
    if (!head) {
        return support::fail("{}: {}", url, head.error());
    }
    if (body.overflowed()) {
        return support::fail("{} sent more than the pack's {} bytes", url, pack_size);
    }
    std::string bytes = body.take();
    const std::uint64_t wanted = range.end - range.start;
    if (head->status == 200 && bytes.size() == pack_size) {
        return bytes.substr(range.start, wanted);
    }
    if (head->status != 206) {
        return support::fail("{} answered {}", url, head->status);
    }
    const auto content_range = head->header("Content-Range");
    // A header that does not parse compares unequal to any start and fails too; the end is checked
    // only through the length received.
    if (!content_range || range_start(*content_range) != range.start || bytes.size() != wanted) {
        return support::fail("{} did not send the bytes {}-{} asked for", url, range.start, range.end - 1);
    }
    return bytes;
}

} // namespace installer
