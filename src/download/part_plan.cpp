#include "download/part_plan.hpp"

#include <algorithm>

namespace download {

PartPlan plan_parts(std::uint64_t total_size, const PlanLimits& limits, std::uint64_t piece_size)
{
    if (total_size <= limits.single_part_max) {
        return {1, total_size};
    }
    const auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); };
    const std::uint64_t wanted = ceil_div(total_size, std::max<std::uint64_t>(limits.part_divisor, 1));
    const auto count =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, 1, std::max<std::uint32_t>(limits.max_parts, 1)));
    const std::uint64_t part_size = ceil_div(total_size, count);
    if (piece_size == 0) {
        return {count, part_size};
    }
    // Rounded up to whole pieces, which may leave fewer ranges than asked for.
    const std::uint64_t whole = ceil_div(part_size, piece_size) * piece_size;
    return {static_cast<std::uint32_t>(ceil_div(total_size, whole)), whole};
}

std::vector<PartRange> part_ranges(std::uint64_t total_size, const PartPlan& plan)
{
    std::vector<PartRange> ranges;
    ranges.reserve(plan.count);
    for (std::uint32_t i = 0; i < plan.count; ++i) {
        const bool last = i + 1 == plan.count;
        // Wrapping on purpose: a total of 0 (size unknown) leaves one part that ends at 2^64 - 1.
        const std::uint64_t end = (last ? total_size : (i + 1) * plan.part_size) - 1;
        ranges.push_back({i * plan.part_size, end});
    }
    return ranges;
}

} // namespace download
