// Collects the log lines written while it lives, as "[target][LEVEL] message" lines.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "support/log.hpp"

namespace util_test {

class LogLines {
public:
    LogLines()
    {
        support::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)}, spdlog::level::debug);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    ~LogLines() { support::log::configure({}, spdlog::level::info); }

    // Whether a line with exactly this target, level and message was written.
    [[nodiscard]] bool contains(const std::string& line) const
    {
        return stream_.str().find("]" + line + "\n") != std::string::npos;
    }
    [[nodiscard]] std::string all() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

} // namespace util_test
