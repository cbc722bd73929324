/*
 * Builds lists of per-piece SHA-256 hashes, from hexadecimal text or from a file on disk, and
 * checks a download against such a list while its bytes arrive. A PieceHasher cuts the bytes it is
 * given at piece boundaries and hands each finished digest to the shared PieceCheck, which keeps
 * the verdicts under its mutex. Pieces that fail, or that a gap left partly unhashed, gather in
 * the hasher until take_bad. PieceCheck::begin has to come first: until then the size is 0, so add
 * skips every byte and judge turns down every piece.
 */
#include "download/pieces.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/ascii.hpp"

namespace download {

support::Result<PieceList> PieceList::from_hex(std::uint64_t piece_size, const std::vector<std::string>& hex)
{
    if (piece_size == 0) {
        return support::fail("a piece size of 0");
    }
    PieceList list{piece_size, {}};
    list.hashes.reserve(hex.size());
    for (const std::string& text : hex) {
        if (text.size() != 2 * Sha256{}.size()) {
            return support::fail("a piece hash of {} characters: {}", text.size(), text);
        }
        Sha256 hash{};
        for (std::size_t i = 0; i < hash.size(); ++i) {
            const int high = support::ascii::hex_value(text[2 * i]);
            const int low = support::ascii::hex_value(text[2 * i + 1]);
            if (high < 0 || low < 0) {
                return support::fail("a piece hash that is not hexadecimal: {}", text);
            }
            // Two digits make one byte, high half first: "a0" gives 10 * 16 + 0 = 160.
            hash[i] = static_cast<unsigned char>(high * 16 + low);
        }
        list.hashes.push_back(hash);
    }
    return list;
}

bool PieceList::covers(std::uint64_t size) const
{
    if (piece_size == 0) {
        return false;
    }
    // Rounds up without adding to `size`, so it cannot overflow: 10 bytes in pieces of 4 need 2 +
    // 1 = 3 hashes, an empty file none.
    return hashes.size() == size / piece_size + (size % piece_size != 0);
}

PartRange PieceList::bounds(std::size_t index, std::uint64_t size) const
{
    const std::uint64_t start = index * piece_size;
    // The last piece is cut at the file's end: with pieces of 4 and a size of 10, piece 2 is 8..9.
    // An index past the last piece gives no usable range.
    return {start, std::min(start + piece_size, size) - 1};
}

support::Result<PieceList> hash_file_pieces(const std::filesystem::path& path, std::uint64_t piece_size)
{
    if (piece_size == 0) {
        return support::fail("a piece size of 0");
    }
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        return support::fail("cannot read {}: {}", path.string(), std::system_category().message(errno));
    }
    PieceList list{piece_size, {}};
    support::Sha256 digest;
    // At most 1 MiB, so a large piece is read in several steps rather than held in memory whole.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, 1 << 20)));
    for (;;) {
        std::uint64_t in_piece = 0;
        while (in_piece < piece_size) {
            const auto wanted =
                static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), piece_size - in_piece));
            input.read(buffer.data(), wanted);
            const auto count = input.gcount();
            if (count <= 0) {
                break;
            }
            digest.add(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
            in_piece += static_cast<std::uint64_t>(count);
        }
        // The end of the file also stops the reads short; only bad() tells a read error from it,
        // which would otherwise pass for a shorter file.
        if (input.bad()) {
            return support::fail("cannot read {}: {}", path.string(), std::system_category().message(errno));
        }
        // The file ended exactly on a boundary, or is empty: no hash is added for a piece without
        // bytes.
        if (in_piece == 0) {
            return list;
        }
        list.hashes.push_back(digest.finish());
        if (in_piece < piece_size) {
            return list;
        }
    }
}

void PieceCheck::begin(std::uint64_t size)
{
    std::lock_guard lock(mutex_);
    size_ = size;
    // One verdict per listed hash, whatever `size` is, so the list must cover that size.
    verified_.assign(list_.hashes.size(), false);
}

std::uint64_t PieceCheck::size() const
{
    std::lock_guard lock(mutex_);
    return size_;
}

bool PieceCheck::judge(std::size_t index, const Sha256& actual)
{
    std::lock_guard lock(mutex_);
    if (index >= verified_.size()) {
        return false;
    }
    const bool matches = list_.hashes[index] == actual;
    // A later verdict replaces the earlier one, so a piece fetched again can still turn good.
    verified_[index] = matches;
    return matches;
}

std::uint64_t PieceCheck::verified_from(std::uint64_t start, std::uint64_t end) const
{
    std::lock_guard lock(mutex_);
    const std::uint64_t limit = std::min(end + 1, size_);
    std::uint64_t offset = start;
    while (offset < limit) {
        const std::size_t index = list_.piece_at(offset);
        if (index >= verified_.size() || !verified_[index]) {
            break;
        }
        offset = list_.bounds(index, size_).end + 1;
    }
    // The last verified piece may reach past the range: with pieces of 4 and an end of 5, offset 8
    // is cut back to 6.
    return std::min(offset, end + 1);
}

bool PieceCheck::all_verified() const
{
    std::lock_guard lock(mutex_);
    // all_of is true for an empty list, which must not count as verified before begin.
    return !verified_.empty() && std::ranges::all_of(verified_, [](bool verified) { return verified; });
}

PieceHasher::PieceHasher(std::shared_ptr<PieceCheck> check, std::uint64_t from) : check_(std::move(check))
{
    restart_at(from);
}

PieceHasher::~PieceHasher() = default;

void PieceHasher::restart_at(std::uint64_t offset)
{
    const PieceList& list = check_->list();
    position_ = offset;
    hashing_ = offset % list.piece_size == 0;
    if (hashing_) {
        digest_.restart();
    } else if (offset < check_->size()) {
        // Its first bytes went by unhashed: only fetching it again can tell whether it is right.
        mark_bad(list.piece_at(offset));
    }
}

void PieceHasher::mark_bad(std::size_t index)
{
    // A jump within one piece reports it twice in a row, from add and from restart_at; it is kept
    // once.
    if (bad_.empty() || bad_.back() != index) {
        bad_.push_back(index);
    }
}

void PieceHasher::add(std::uint64_t offset, std::span<const char> bytes)
{
    const PieceList& list = check_->list();
    const std::uint64_t size = check_->size();
    if (offset != position_) {
        // The jump leaves this piece half hashed. On a boundary none of its bytes had been hashed
        // yet, so nothing is lost.
        if (hashing_ && position_ % list.piece_size != 0 && position_ < size) {
            mark_bad(list.piece_at(position_));
        }
        restart_at(offset);
    }
    // With a size of 10, pieces of 4 and position 2, 7 bytes are taken as 2, 4 and 1: pieces 0 and
    // 1 are judged, and piece 2 stays open at position 9. Bytes past the file's size are ignored.
    while (!bytes.empty() && position_ < size) {
        const std::size_t index = list.piece_at(position_);
        const std::uint64_t piece_end = list.bounds(index, size).end + 1;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), piece_end - position_));
        if (hashing_) {
            digest_.add(bytes.first(take));
        }
        position_ += take;
        bytes = bytes.subspan(take);
        if (position_ != piece_end) {
            continue;
        }
        // A piece entered midway is not judged, as its digest would lack the first bytes;
        // restart_at has marked it already.
        if (hashing_ && !check_->judge(index, digest_.finish())) {
            mark_bad(index);
        }
        hashing_ = true;
        digest_.restart();
    }
}

std::vector<std::size_t> PieceHasher::take_bad()
{
    return std::exchange(bad_, {});
}

} // namespace download
