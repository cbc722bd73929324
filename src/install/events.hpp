// The two events the page listens to, their payloads, and the sink they are sent through: the
// shell's windows in the installer, a recorder in tests. Sending never fails an operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer {

enum class InstallState { Parsing, Downloading, Installing };

[[nodiscard]] std::string_view to_text(InstallState state);

struct InstallStatePayload {
    InstallState state;
    std::optional<std::string> role;
    std::optional<double> progress;
    std::optional<std::uint64_t> total_bytes;
};

struct InstallResult {
    bool error = false;
    std::optional<std::string> message;
};

// Keys in the page's order; absent fields and a non-finite progress are null.
[[nodiscard]] nlohmann::ordered_json to_json(const InstallStatePayload& payload);
[[nodiscard]] nlohmann::ordered_json to_json(const InstallResult& result);

inline constexpr std::string_view install_state_changed = "install_state_changed";
inline constexpr std::string_view install_finished = "install_finished";

// Any thread may emit; an implementation hands the event to the UI thread and swallows failures.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The version of the release the feed offers, once it has been read and trusted.
    virtual void feed_read(std::string_view /*version*/) {}
};

void update_install_state(EventSink& app, InstallState state, std::optional<std::string> role = {},
                          std::optional<double> progress = {}, std::optional<std::uint64_t> total_bytes = {});

void send_install_finished(EventSink& app, const InstallResult& result);

} // namespace installer
