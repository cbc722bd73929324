// What one run did, noted while it goes for the outcome report: the phases with the time each
// began, the release, the plan and the bytes. Any thread; noting never fails the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct RunFacts {
    struct Phase {
        std::string name;
        std::chrono::milliseconds began{0}; // since the run started
    };
    std::vector<Phase> phases;
    std::chrono::milliseconds elapsed{0};
    std::optional<std::string> feed_version;
    std::optional<std::string> plan;            // "differential" or "archive"
    std::optional<std::string> plan_reason;     // why that plan
    std::optional<std::uint64_t> archive_size;  // the whole archive's, what a differential plan saves on
    std::map<std::string, std::uint64_t> bytes; // by kind: archive, objects, components
    std::uint64_t downloaded = 0;               // as the progress last counted it
};

class RunRecord {
public:
    // `phase_changed` runs after each new phase, on the noting thread, outside the lock.
    explicit RunRecord(std::function<void()> phase_changed = {});

    void phase(std::string_view name);
    void feed_version(std::string_view version);
    void plan(std::string_view plan, std::string_view reason);
    void archive_size(std::uint64_t size);
    void bytes(std::string_view kind, std::uint64_t count);
    void downloaded(std::uint64_t count);

    [[nodiscard]] RunFacts facts() const;

private:
    using Clock = std::chrono::steady_clock;
    mutable std::mutex mutex_;
    Clock::time_point start_ = Clock::now();
    RunFacts facts_;
    std::function<void()> phase_changed_;
};

} // namespace installer
