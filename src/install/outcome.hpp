// One outcome report per run: a small JSON object saying how the run ended, for the maker's
// endpoint (the INSTALLER_OUTCOME_URL build setting). No user or host name, path, address or query
// goes in it. It is kept in the data folder until it is sent, so a run that was killed is reported
// by the next. Sending runs on a thread of its own, bounded in time; it never fails or delays the
// installation, and a report that cannot be sent is dropped after the bound or left to the next run.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/events.hpp"
#include "install/http_client.hpp"
#include "install/run_record.hpp"
#include "support/error.hpp"

namespace installer {

// The largest report sent; a longer one is cut down to its counts before it goes.
inline constexpr std::size_t outcome_size_limit = 2048;
// The file in the data folder that holds the report until it was sent.
inline constexpr std::string_view outcome_pending_file = "outcome-pending.json";

// What a run is, apart from what it did.
struct OutcomeRun {
    std::string installer_version;
    std::string app_id;
    std::string mode; // "window" or "silent"
    std::optional<std::string> previous_version;
};

// How a run ended; no end: it is still going, and if this is the last word, it was killed.
struct OutcomeEnd {
    bool success = false;
    std::optional<support::FailureKind> kind;
    std::optional<int> exit_status;
};

// The report's JSON object, at most outcome_size_limit bytes when dumped.
[[nodiscard]] nlohmann::ordered_json outcome_json(const OutcomeRun& run, const installer::RunFacts& facts,
                                                  const std::optional<OutcomeEnd>& end);

// The endpoint: OUTCOME_URL when set and not empty (local servers for the demo and the tests), else
// the build setting when it is https; empty: no reports.
[[nodiscard]] std::string outcome_url();

// The report of one run, from its start to the end of its sending.
class OutcomeReport {
public:
    // None when `url` is empty. With the data folder (held under the installation lock) a report an
    // earlier run left there is sent first, as that run's, and this one is kept there until sent;
    // without it (another run holds the folder) the report is only sent.
    [[nodiscard]] static std::shared_ptr<OutcomeReport> begin(std::string url,
                                                              std::optional<std::filesystem::path> data_dir,
                                                              installer::HttpProfile http, OutcomeRun run);

    // What the run notes its phases and bytes in; each new phase is kept in the data folder.
    [[nodiscard]] const std::shared_ptr<installer::RunRecord>& record() const { return record_; }

    // Keeps the final report and starts sending it; removes the kept file once the endpoint took it.
    void end(const OutcomeEnd& end);

    // Waits for the sending `end` started, at most `bound`; for a process about to end.
    void wait(std::chrono::milliseconds bound);

    struct State; // shared with the sending threads

private:
    explicit OutcomeReport(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::shared_ptr<installer::RunRecord> record_;
};

// Forwards every event to `inner`, noting the phases, the release and the downloaded bytes in
// `record` on the way.
class RecordingSink final : public EventSink {
public:
    RecordingSink(EventSink& inner, std::shared_ptr<installer::RunRecord> record)
        : inner_(inner), record_(std::move(record))
    {
    }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void feed_read(std::string_view version) override;

private:
    EventSink& inner_;
    std::shared_ptr<installer::RunRecord> record_;
};

} // namespace installer
