// Collects the installer's log lines in memory for a test, from every logger at every level.
// Lines come back as "[target][LEVEL] message", without date and time. Any thread may log while a
// test reads. Ending the capture sends the logs nowhere again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "support/log.hpp"

namespace test_log {

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    [[nodiscard]] std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::string line = fmt::to_string(formatted);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // "[date][time][target][LEVEL] message": the first two fields differ from run to run.
        const auto third = line.find('[', line.find(']', line.find(']') + 1));
        lines_.push_back(third == std::string::npos ? line : line.substr(third));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class LogCapture {
public:
    // Lines at `level` and above; the `also` sinks get them too (a log file, say).
    explicit LogCapture(std::vector<spdlog::sink_ptr> also = {}, spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<MemorySink>())
    {
        also.insert(also.begin(), sink_);
        support::log::configure(std::move(also), level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { support::log::configure({}, spdlog::level::info); }

    [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

    // The lines that start with `prefix`, e.g. "[online_installer::download][INFO] part retries".
    [[nodiscard]] std::vector<std::string> starting_with(std::string_view prefix) const
    {
        std::vector<std::string> result;
        for (auto& line : lines()) {
            if (line.starts_with(prefix)) {
                result.push_back(std::move(line));
            }
        }
        return result;
    }

private:
    std::shared_ptr<MemorySink> sink_;
};

} // namespace test_log
