// Piece hashes: a file split into fixed-size pieces (the last one shorter), each with its SHA-256,
// so every byte is checked as it arrives and a bad piece is fetched again alone. PieceList is plain
// data; PieceCheck is shared by the parts of one download (any thread); a PieceHasher belongs to
// one part and follows its bytes in the order they are written.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "download/part_plan.hpp"
#include "support/error.hpp"
#include "support/sha256.hpp"

namespace download {

using Sha256 = support::Sha256Digest;

struct PieceList {
    std::uint64_t piece_size = 0;
    std::vector<Sha256> hashes;

    // From the feed's hexadecimal hashes; fails on a piece size of 0 or a hash that is not 64
    // hexadecimal digits.
    [[nodiscard]] static support::Result<PieceList> from_hex(std::uint64_t piece_size,
                                                             const std::vector<std::string>& hex);

    // Whether the list describes a file of `size` bytes: one hash for every piece of it.
    [[nodiscard]] bool covers(std::uint64_t size) const;
    [[nodiscard]] std::size_t piece_at(std::uint64_t offset) const { return offset / piece_size; }
    // Piece `index` of a file of `size` bytes, both ends inclusive.
    [[nodiscard]] PartRange bounds(std::size_t index, std::uint64_t size) const;
};

// The pieces of the file at `path`, as the maker's tool lists them; fails with the system's text
// when the file cannot be read.
[[nodiscard]] support::Result<PieceList> hash_file_pieces(const std::filesystem::path& path, std::uint64_t piece_size);

// A piece hash as the feed writes it: 64 lower-case hexadecimal digits.
using support::to_hex;

// Which pieces of one download have verified. A download begins it with the file's size, which
// forgets every earlier verdict.
class PieceCheck {
public:
    explicit PieceCheck(PieceList list) : list_(std::move(list)) {}

    [[nodiscard]] const PieceList& list() const { return list_; }
    void begin(std::uint64_t size);
    [[nodiscard]] std::uint64_t size() const;

    // Compares piece `index`'s hash with the list, notes the verdict and gives it.
    bool judge(std::size_t index, const Sha256& actual);
    // The first offset at or after `start` whose piece has not verified, at most `end` + 1: how far
    // a range starting on a piece boundary is verified without a gap.
    [[nodiscard]] std::uint64_t verified_from(std::uint64_t start, std::uint64_t end) const;
    // Every piece of the file has verified: the file is the one the list describes.
    [[nodiscard]] bool all_verified() const;

private:
    const PieceList list_;
    mutable std::mutex mutex_;
    std::uint64_t size_ = 0;
    std::vector<bool> verified_;
};

// Hashes the bytes of one part as they are written, piece by piece, and judges each piece once its
// last byte is in. Bytes must come in order; a gap leaves the piece it falls in unjudged and bad.
class PieceHasher {
public:
    // Starts at `from`, which lies on a piece boundary.
    PieceHasher(std::shared_ptr<PieceCheck> check, std::uint64_t from);
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;
    ~PieceHasher();

    // `bytes` were written at `offset`.
    void add(std::uint64_t offset, std::span<const char> bytes);
    // The pieces found bad so far, in order; taking them clears the list.
    [[nodiscard]] std::vector<std::size_t> take_bad();
    // How many pieces were found bad since the last take_bad.
    [[nodiscard]] std::size_t bad_count() const { return bad_.size(); }
    // The next byte this hasher expects.
    [[nodiscard]] std::uint64_t position() const { return position_; }

private:
    void restart_at(std::uint64_t offset);
    void mark_bad(std::size_t index);

    std::shared_ptr<PieceCheck> check_;
    support::Sha256 digest_;
    std::uint64_t position_ = 0;
    // The piece being hashed, or none while bytes are skipped up to the next boundary after a gap.
    bool hashing_ = false;
    std::vector<std::size_t> bad_;
};

} // namespace download
