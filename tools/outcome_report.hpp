// installer-feed report: reads the outcome reports a collector kept, one JSON object per line, and
// tells the maker per release how far runs got, why they failed, what the differential plan saved
// and whether the newest release fails more often than the one before (the signal to halt it).
// Lines that are no report are counted and skipped, never fatal.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace publish {

// How far the runs of one release got; each count includes the ones after it.
struct Funnel {
    std::uint64_t started = 0;
    std::uint64_t feed_read = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t installed = 0;
    std::uint64_t app_started = 0;
    std::uint64_t failed = 0; // ended in a failure or never ended

    friend bool operator==(const Funnel&, const Funnel&) = default;
};

struct OutcomeSummary {
    // By the release the feed offered; runs that never read it under "unknown".
    std::map<std::string, Funnel> releases;
    std::map<std::string, std::uint64_t> failure_kinds; // a killed run counts as "interrupted"
    std::uint64_t bytes_saved = 0;                      // by differential updates against the archive
    std::uint64_t unreadable = 0;                       // lines that are no report
};

[[nodiscard]] OutcomeSummary summarize_outcomes(std::istream& lines);

// The newest release whose failure rate is above the one before it by more than `threshold`
// (a share, 0.05 for five points): its line; none when it is not.
struct HaltSignal {
    std::string release;
    std::string previous;
    double rate = 0;
    double previous_rate = 0;
};
[[nodiscard]] std::optional<HaltSignal> halt_signal(const OutcomeSummary& summary, double threshold);

// The text report printed: a funnel line per release, the failure kinds, the bytes saved, a halt line.
[[nodiscard]] std::string format_outcomes(const OutcomeSummary& summary, double threshold);

// `installer-feed report [--threshold POINTS] EVENTS.jsonl`; the words after "report".
[[nodiscard]] int report_command(std::span<char* const> words, std::string_view usage);

} // namespace publish
