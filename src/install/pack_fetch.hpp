// Small objects and patches out of the tree's packs: the pieces an update needs, coalesced into as
// few single-range requests as the budget allows. Never a multi-range request: hosts that refuse
// those (501) or answer only the first range must not matter. Blocking, any thread; a server that
// answers with other bytes than asked gives an Error, and the caller fetches the piece another way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"

namespace installer {

// A piece of a pack: `size` bytes at `offset`.
struct PackPiece {
    std::size_t pack = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One request: the bytes from `start` up to `end` (exclusive) of a pack.
struct PackRange {
    std::size_t pack = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const PackRange&, const PackRange&) = default;
};

// The ranges covering every piece: neighbours closer than `gap` share a range, and then the closest
// neighbours share until at most `most` ranges are left (or one a pack), unless that would fetch
// more bytes in vain than the pieces hold (a MiB at least).
[[nodiscard]] std::vector<PackRange> coalesce(std::vector<PackPiece> pieces, std::uint64_t gap, std::size_t most);

// The bytes of `range` of the pack at `url`, `pack_size` bytes long as the signed manifest says. A
// server that ignores Range and sends the whole pack is taken at its word when it sends that size.
[[nodiscard]] support::Result<std::string> fetch_range(const support::http::Client& client, const std::string& url,
                                                       const PackRange& range, std::uint64_t pack_size);

} // namespace installer
