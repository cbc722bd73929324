#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "install/events.hpp"

namespace {

struct Recorder : installer::EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override
    {
        events.emplace_back(std::string(event), payload.dump());
    }
};

} // namespace

TEST(InstallEvents, PayloadsKeepKeyOrderAndWriteAbsentFieldsAsNull)
{
    using installer::InstallState;
    // The role is plain text here: GCC 12 falsely warns (maybe-uninitialized) on a table of
    // payloads holding optional texts.
    struct Case {
        InstallState state;
        const char* role; // nullptr: none
        std::optional<double> progress;
        std::optional<std::uint64_t> total_bytes;
        std::string json;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {InstallState::Parsing,
         nullptr,
         {},
         {},
         R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
        {InstallState::Downloading, nullptr, 42.5, 18446744073709551615ull,
         R"({"state":"Downloading","role":null,"progress":42.5,"total_bytes":18446744073709551615})"},
        {InstallState::Installing,
         "ffmpeg",
         nan,
         {},
         R"({"state":"Installing","role":"ffmpeg","progress":null,"total_bytes":null})"},
        {InstallState::Downloading, nullptr, inf, 10,
         R"({"state":"Downloading","role":null,"progress":null,"total_bytes":10})"},
    };
    for (const auto& c : cases) {
        const installer::InstallStatePayload payload{
            c.state, c.role != nullptr ? std::optional<std::string>(c.role) : std::nullopt, c.progress, c.total_bytes};
        EXPECT_EQ(installer::to_json(payload).dump(), c.json);
    }
    EXPECT_EQ(installer::to_json(installer::InstallResult{false, {}}).dump(), R"({"error":false,"message":null})");
    EXPECT_EQ(installer::to_json(installer::InstallResult{true, "Download failed"}).dump(),
              R"({"error":true,"message":"Download failed"})");
    EXPECT_EQ(
        installer::to_json(installer::InstallResult{true, "failed to fetch https://ann:s3cret@feed.test/a.yml"}).dump(),
        R"({"error":true,"message":"failed to fetch https://***@feed.test/a.yml"})");
}

TEST(InstallEvents, UpdateInstallStateSendsInstallStateChanged)
{
    Recorder recorder;
    installer::update_install_state(recorder, installer::InstallState::Installing, "installer", 90.0);
    installer::send_install_finished(recorder, {true, "get yml info failure"});
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].first, "install_state_changed");
    EXPECT_EQ(recorder.events[0].second,
              R"({"state":"Installing","role":"installer","progress":90.0,"total_bytes":null})");
    EXPECT_EQ(recorder.events[1].first, "install_finished");
}
