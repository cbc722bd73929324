#include "support/log.hpp"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

namespace support::log {
namespace {

// spdlog's own level names are lower case and say "warning"; the log format wants these.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&,
                spdlog::memory_buf_t& destination) override
    {
        const std::string_view name = level_name(message.level);
        destination.append(name.data(), name.data() + name.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<UpperLevelFlag>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err:
        case spdlog::level::critical: return "ERROR";
        default: return "OFF";
        }
    }
};

struct Registry {
    std::mutex mutex;
    // Every logger writes into this one sink, so configure() reaches loggers made before it.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return formatter;
}

std::shared_ptr<spdlog::logger> get(const std::string& target)
{
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    if (auto existing = spdlog::get(target)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(target, state.outputs);
    logger->set_level(state.level);
    // Every line must be in the file before the error reporter reads it back.
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level)
{
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    for (auto& sink : sinks) {
        sink->set_formatter(make_line_formatter());
        sink->set_level(spdlog::level::trace);
    }
    state.outputs->set_sinks(std::move(sinks));
    state.level = level;
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) {
        logger->set_level(level);
    });
}

} // namespace support::log
