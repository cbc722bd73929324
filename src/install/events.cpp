#include "install/events.hpp"

#include <cmath>

#include "support/log.hpp"

namespace installer {

std::string_view to_text(InstallState state)
{
    switch (state) {
        case InstallState::Parsing:
            return "Parsing";
        case InstallState::Downloading:
            return "Downloading";
        case InstallState::Installing:
            return "Installing";
    }
    return "Parsing";
}

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json to_json(const InstallStatePayload& payload)
{
    nlohmann::ordered_json json;
    json["state"] = to_text(payload.state);
    json["role"] = or_null(payload.role);
    // JSON has no NaN or infinity; the page reads null as "no progress known".
    json["progress"] = payload.progress && std::isfinite(*payload.progress) ? nlohmann::ordered_json(*payload.progress)
                                                                            : nlohmann::ordered_json(nullptr);
    json["total_bytes"] = or_null(payload.total_bytes);
    return json;
}

nlohmann::ordered_json to_json(const InstallResult& result)
{
    nlohmann::ordered_json json;
    json["error"] = result.error;
    // The page shows the message as it is; a feed or proxy URL in it must not show its password.
    json["message"] = result.message ? nlohmann::ordered_json(support::log::redact_credentials(*result.message))
                                     : nlohmann::ordered_json(nullptr);
    return json;
}

void update_install_state(EventSink& app, InstallState state, std::optional<std::string> role,
                          std::optional<double> progress, std::optional<std::uint64_t> total_bytes)
{
    app.emit(install_state_changed, to_json(InstallStatePayload{state, std::move(role), progress, total_bytes}));
}

void send_install_finished(EventSink& app, const InstallResult& result)
{
    app.emit(install_finished, to_json(result));
}

} // namespace installer
