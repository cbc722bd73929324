#include "support/log.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include "support/ascii.hpp"

namespace support::log {
namespace {

// spdlog's own level names are lower case and say "warning"; the log format wants these.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& destination) override
    {
        const std::string_view name = level_name(message.level);
        destination.append(name.data(), name.data() + name.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level)
    {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARN";
            case spdlog::level::err:
            case spdlog::level::critical:
                return "ERROR";
            default:
                return "OFF";
        }
    }
};

// The log file goes out with bug reports, so no secret may reach any output.
class RedactedMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& destination) override
    {
        const std::string text = redact_credentials({message.payload.data(), message.payload.size()});
        destination.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<RedactedMessageFlag>(); }
};

// Where a URL or a proxy value ends inside a line of text.
bool is_boundary(char c)
{
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
           c == '\x7f';
}

bool is_port(std::string_view text)
{
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return !text.empty() && std::ranges::all_of(text, [](char c) { return ascii::is_digit(c); });
}

// One run of text between boundaries; it may hold several URLs, one nested in another's query.
std::string redact_token(std::string_view token)
{
    std::string result;
    std::size_t from = 0;
    bool has_scheme = false;
    for (auto separator = token.find("://"); separator != std::string_view::npos; separator = token.find("://", from)) {
        has_scheme = true;
        const std::size_t start = separator + 3;
        const std::size_t stop = std::min(token.find_first_of("/?#", start), token.size());
        const auto at = token.substr(start, stop - start).rfind('@');
        result.append(token.substr(from, start - from));
        if (at != std::string_view::npos) {
            result += "***";
        }
        from = at == std::string_view::npos ? start : start + at;
    }
    if (!has_scheme) {
        // A proxy value may leave out "http://"; a colon before the '@', or a port after the host,
        // tells it from an e-mail address.
        const auto at = token.rfind('@');
        if (at != std::string_view::npos && at > 0) {
            const std::string_view before = token.substr(0, at);
            const std::string_view after = token.substr(at + 1);
            const auto colon = after.rfind(':');
            if (before.find_first_of("/?#") == std::string_view::npos &&
                (before.find(':') != std::string_view::npos ||
                 (colon != std::string_view::npos && is_port(after.substr(colon + 1))))) {
                result += "***";
                from = at;
            }
        }
    }
    result.append(token.substr(from));
    return result;
}

struct Registry {
    std::mutex mutex;
    // Every logger writes into this one sink, so configure() reaches loggers made before it.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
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
    formatter->add_flag<UpperLevelFlag>('*');
    formatter->add_flag<RedactedMessageFlag>('~').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %~");
    return formatter;
}

std::string redact_credentials(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        if (is_boundary(text[index])) {
            result += text[index++];
            continue;
        }
        std::size_t end = index;
        while (end < text.size() && !is_boundary(text[end])) {
            ++end;
        }
        result += redact_token(text.substr(index, end - index));
        index = end;
    }
    return result;
}

std::shared_ptr<spdlog::logger> get(std::string_view target)
{
    const std::string name(target);
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(name, state.outputs);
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
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level); });
}

} // namespace support::log
