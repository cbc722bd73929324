/*
 * Collects a run's facts under one mutex and hands them out as a copy, so a reader gets a
 * consistent set while other threads go on noting.
 */
#include "install/run_record.hpp"

#include <utility>

namespace installer {

RunRecord::RunRecord(std::function<void()> phase_changed) : phase_changed_(std::move(phase_changed))
{
}

void RunRecord::phase(std::string_view name)
{
    {
        const std::lock_guard lock(mutex_);
        // Only a repeat of the latest phase is dropped: a, a, b, a leaves a, b, a.
        if (!facts_.phases.empty() && facts_.phases.back().name == name) {
            return;
        }
        facts_.phases.push_back(
            {std::string(name), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_)});
    }
    // The lock is released by now, so the callback may call facts(); the mutex is not recursive.
    if (phase_changed_) {
        phase_changed_();
    }
}

void RunRecord::feed_version(std::string_view version)
{
    const std::lock_guard lock(mutex_);
    facts_.feed_version = std::string(version);
}

void RunRecord::plan(std::string_view plan, std::string_view reason)
{
    const std::lock_guard lock(mutex_);
    facts_.plan = std::string(plan);
    facts_.plan_reason = std::string(reason);
}

void RunRecord::archive_size(std::uint64_t size)
{
    const std::lock_guard lock(mutex_);
    facts_.archive_size = size;
}

void RunRecord::bytes(std::string_view kind, std::uint64_t count)
{
    const std::lock_guard lock(mutex_);
    // Counts add up per kind from 0: 100 and then 50 give 150.
    facts_.bytes[std::string(kind)] += count;
}

void RunRecord::downloaded(std::uint64_t count)
{
    const std::lock_guard lock(mutex_);
    // Overwrites the last count, where bytes() adds.
    facts_.downloaded = count;
}

RunFacts RunRecord::facts() const
{
    const std::lock_guard lock(mutex_);
    RunFacts copy = facts_;
    // Measured at each call and set only in the copy.
    copy.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return copy;
}

} // namespace installer
