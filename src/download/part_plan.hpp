// How one file is split into concurrent byte ranges: small files take one connection, larger ones
// up to four ranges of equal size, or of
// whole pieces when the file has piece hashes. Pure arithmetic, any thread, no failures.
#pragma once

#include <cstdint>
#include <vector>

namespace download {

// The thresholds of the plan. Production uses the defaults; tests shrink them to exercise
// several parts without serving tens of megabytes.
struct PlanLimits {
    std::uint64_t single_part_max = 52'428'800; // 50 MiB: up to here one connection
    std::uint64_t part_divisor = 31'457'280;    // 30 MiB: the size that adds another part
    std::uint32_t max_parts = 4;
};

struct PartPlan {
    std::uint32_t count = 1;
    std::uint64_t part_size = 0;

    friend bool operator==(const PartPlan&, const PartPlan&) = default;
};

// One byte range, both ends inclusive. An unknown (zero) total gives the end 2^64 - 1.
struct PartRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const PartRange&, const PartRange&) = default;
};

// With a `piece_size`, every range but the last is a whole number of pieces, so each piece lies in
// one range and is hashed by the part that fetches it.
[[nodiscard]] PartPlan plan_parts(std::uint64_t total_size, const PlanLimits& limits = {},
                                  std::uint64_t piece_size = 0);

// The ranges of a plan in order; the last one ends at the last byte of the file.
[[nodiscard]] std::vector<PartRange> part_ranges(std::uint64_t total_size, const PartPlan& plan);

} // namespace download
