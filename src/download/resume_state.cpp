#include "download/resume_state.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/file_write.hpp"

namespace download {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view header_line = "installer download state 1";

bool parse_number(std::string_view text, std::uint64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "key value" with one space; the value runs to the end of the line.
bool take_field(std::string_view line, std::string_view key, std::string& value)
{
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') {
        return false;
    }
    value = std::string(line.substr(key.size() + 1));
    return true;
}

} // namespace

std::uint64_t ResumeState::bytes_on_disk() const
{
    std::uint64_t total = 0;
    for (const auto& range : ranges) {
        total += range.next - range.start;
    }
    return total;
}

fs::path resume_state_path(const fs::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + ".resume");
}

std::optional<ResumeState> read_resume_state(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    if (!std::getline(in, line) || line != header_line) {
        return std::nullopt;
    }
    ResumeState state;
    std::string size;
    if (!std::getline(in, line) || !take_field(line, "url", state.url) || !std::getline(in, line) ||
        !take_field(line, "validator", state.validator) || !std::getline(in, line) || !take_field(line, "size", size) ||
        !parse_number(size, state.size)) {
        return std::nullopt;
    }
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        std::string fields;
        if (!take_field(line, "range", fields)) {
            return std::nullopt;
        }
        std::istringstream numbers(fields);
        std::string start, end, next;
        RangeState range;
        if (!(numbers >> start >> end >> next) || !parse_number(start, range.start) || !parse_number(end, range.end) ||
            !parse_number(next, range.next)) {
            return std::nullopt;
        }
        // A claim outside its own range is not ours to trust.
        if (range.start > range.end || range.next < range.start || range.next > range.end + 1 ||
            range.end >= state.size) {
            return std::nullopt;
        }
        state.ranges.push_back(range);
    }
    // Without the closing line the record was cut short, whatever it says.
    if (!ended || state.ranges.empty() || state.url.empty() || state.validator.empty()) {
        return std::nullopt;
    }
    return state;
}

support::Result<void> write_resume_state(const fs::path& path, const ResumeState& state)
{
    // Header values cannot hold a line break, but a record must never be read as another one.
    if (state.url.find('\n') != std::string::npos || state.validator.find('\n') != std::string::npos) {
        return support::fail("failed to write {}: a value holds a line break", path.string());
    }
    std::string text =
        fmt::format("{}\nurl {}\nvalidator {}\nsize {}\n", header_line, state.url, state.validator, state.size);
    for (const auto& range : state.ranges) {
        text += fmt::format("range {} {} {}\n", range.start, range.end, range.next);
    }
    text += "end\n";

    return support::write_file_through(path.parent_path() / (path.filename().string() + ".new"), path, text);
}

void remove_resume_state(const fs::path& path)
{
    std::error_code ignored;
    const bool removed = fs::remove(path, ignored);
    fs::remove(path.parent_path() / (path.filename().string() + ".new"), ignored);
    if (removed) {
        support::sync_folder(path.parent_path());
    }
}

// What the record writer works on; shared with its thread, which an abandoned log leaves running.
struct ResumeLog::Shared {
    Shared(fs::path path, ResumeState state, std::shared_ptr<TargetFile> file, std::uint64_t interval,
           std::chrono::milliseconds period)
        : path(std::move(path)), file(std::move(file)), interval(interval), period(period), state(std::move(state))
    {
    }

    const fs::path path;
    const std::shared_ptr<TargetFile> file;
    const std::uint64_t interval;
    const std::chrono::milliseconds period;
    mutable std::mutex state_mutex;
    ResumeState state;
    std::uint64_t unrecorded = 0;
    std::chrono::steady_clock::time_point recorded_at = std::chrono::steady_clock::now();
    // Guarded by state_mutex: a record is due, the writer is to end, what it last failed with.
    bool due = false;
    bool stopping = false;
    std::optional<support::Error> failure;
    std::condition_variable wake;
    std::mutex checkpoint_mutex;
    // Taken around putting a record in place: once abandoned, no record lands any more.
    std::mutex publish_mutex;
    bool abandoned = false;
};

ResumeLog::ResumeLog(fs::path path, ResumeState state, std::shared_ptr<TargetFile> file, std::uint64_t interval,
                     std::chrono::milliseconds period)
    : shared_(std::make_shared<Shared>(std::move(path), std::move(state), std::move(file), interval, period))
{
}

ResumeLog::~ResumeLog()
{
    stop();
}

support::Result<void> ResumeLog::advance(std::size_t index, std::uint64_t next)
{
    Shared& shared = *shared_;
    {
        std::lock_guard lock(shared.state_mutex);
        if (shared.failure) {
            return std::unexpected(*std::exchange(shared.failure, std::nullopt));
        }
        RangeState& range = shared.state.ranges.at(index);
        if (next <= range.next) {
            return {};
        }
        shared.unrecorded += next - range.next;
        range.next = next;
        if (shared.stopping || shared.due || shared.unrecorded < shared.interval ||
            std::chrono::steady_clock::now() - shared.recorded_at < shared.period) {
            return {};
        }
        shared.due = true;
        if (!writer_.joinable()) {
            writer_ = std::thread([shared = shared_] { record_when_due(*shared); });
        }
    }
    shared.wake.notify_one();
    return {};
}

void ResumeLog::record_when_due(Shared& shared)
{
    std::unique_lock lock(shared.state_mutex);
    for (;;) {
        shared.wake.wait(lock, [&] { return shared.due || shared.stopping; });
        // A record already due is written even when stopping: the parts' bytes it counts are synced.
        if (!shared.due) {
            return;
        }
        lock.unlock();
        auto recorded = [&] {
            std::lock_guard writing(shared.checkpoint_mutex);
            return write(shared);
        }();
        // The parts stop at their next write instead of filling the disk further.
        if (!recorded && recorded.error().disk_full()) {
            shared.file->refuse(recorded.error());
        }
        lock.lock();
        shared.due = false;
        if (!recorded) {
            shared.failure = recorded.error();
        }
    }
}

void ResumeLog::stop()
{
    {
        std::lock_guard lock(shared_->state_mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_one();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void ResumeLog::abandon()
{
    {
        std::lock_guard lock(shared_->state_mutex);
        shared_->stopping = true;
    }
    {
        std::lock_guard publishing(shared_->publish_mutex);
        shared_->abandoned = true;
    }
    shared_->wake.notify_one();
    // A sync under way ends by itself, on the thread that shares what it needs.
    if (writer_.joinable()) {
        writer_.detach();
    }
}

support::Result<void> ResumeLog::checkpoint()
{
    std::lock_guard writing(shared_->checkpoint_mutex);
    return write(*shared_);
}

ResumeState ResumeLog::state() const
{
    std::lock_guard lock(shared_->state_mutex);
    return shared_->state;
}

support::Result<void> ResumeLog::write(Shared& shared)
{
    // The claim is taken before the sync: every byte it counts was written before the sync began.
    ResumeState claim;
    {
        std::lock_guard lock(shared.state_mutex);
        claim = shared.state;
        shared.unrecorded = 0;
        shared.recorded_at = std::chrono::steady_clock::now();
    }
    if (auto synced = shared.file->sync(); !synced) {
        return synced;
    }
    std::lock_guard publishing(shared.publish_mutex);
    if (shared.abandoned) {
        return {};
    }
    return write_resume_state(shared.path, claim);
}

} // namespace download
