/*
 * Builds one small JSON report of a run, keeps it on disk and posts it. RecordingSink notes phases
 * and bytes from passing events in a RunRecord, whose callback rewrites the kept file with the
 * state so far; end writes the final version and starts the sending. The parts share State, which
 * the sending threads co-own, and its mutex guards the ended flag, the count of sends and the
 * rewriting after begin. The order is begin, the run, end, and then wait if the process is about
 * to exit.
 */
#include "install/outcome.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "brand/build_settings.hpp"
#include "install/log_target.hpp"
#include "support/env.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

// Versions and identifiers come from feeds, bundles and builds: only what a version or an
// identifier is made of goes out, so no address, path or name can travel inside one.
nlohmann::ordered_json plain(const std::optional<std::string>& text)
{
    // Null stays null, so a value that is not known differs from one that was refused.
    // 1.4.0-beta+7 passes, while a value with a space, a slash or a colon, an empty one or one
    // over 64 characters becomes unreadable.
    if (!text) {
        return nullptr;
    }
    const bool readable = !text->empty() && text->size() <= 64 && std::ranges::all_of(*text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '_' || c == '+';
    });
    return readable ? *text : std::string("unreadable");
}

// The sending of a report is bounded, and a report server that hangs must not hold the process.
constexpr std::uint64_t send_timeout_seconds = 10;

} // namespace

struct OutcomeReport::State {
    std::string url;
    fs::path pending;
    installer::HttpProfile http;
    OutcomeRun run;
    bool keeps_file = true;
    std::weak_ptr<installer::RunRecord> record;

    std::mutex mutex;
    std::condition_variable idle;
    int sending = 0;
    bool ended = false;

    // Writes what the run has done so far over the kept report, so a killed run leaves that.
    void keep(const nlohmann::ordered_json& report)
    {
        if (!keeps_file) {
            return;
        }
        if (auto written = support::write_file_atomically(pending, report.dump()); !written) {
            logger()->warn("could not keep the outcome report: {}", written.error());
        }
    }

    // Posts `report` on a thread of its own; `then` runs with whether the endpoint answered.
    void send(std::string report, std::function<void(bool)> then, const std::shared_ptr<State>& self)
    {
        {
            // Counted before the thread starts, so a wait right after this call already sees it.
            const std::lock_guard lock(mutex);
            ++sending;
        }
        std::thread([self, report = std::move(report), then = std::move(then)] {
            bool answered = false;
            auto client = installer::create_http_client(send_timeout_seconds, self->http);
            if (!client) {
                logger()->info("outcome report not sent: {}", client.error());
            } else {
                support::http::Request request{.url = self->url,
                                               .form = std::vector{support::http::FormPart::text("outcome", report)}};
                request.total_timeout = std::chrono::seconds(send_timeout_seconds);
                const auto head = client->send(request, [](const support::http::ResponseHead&) { return false; }, {});
                if (head) {
                    // A response head counts as answered whatever its status; only a send that got
                    // none leaves this false.
                    answered = true;
                    logger()->info("outcome report sent: {}", head->status);
                } else {
                    logger()->info("outcome report not sent: {}", head.error().message);
                }
            }
            // Runs before the count drops and outside the lock, so when wait sees zero the
            // callback has finished its work on the kept file.
            if (then) {
                then(answered);
            }
            const std::lock_guard lock(self->mutex);
            --self->sending;
            self->idle.notify_all();
        }).detach();
    }

    void remove_kept()
    {
        std::error_code error;
        fs::remove(pending, error);
    }
};

nlohmann::ordered_json outcome_json(const OutcomeRun& run, const installer::RunFacts& facts,
                                    const std::optional<OutcomeEnd>& end)
{
    nlohmann::ordered_json phases = nlohmann::ordered_json::object();
    // A phase lasts until the next one begins, and the last one until now: phases begun at 0 and
    // 300 with 1000 elapsed give 300 and 700.
    for (std::size_t i = 0; i < facts.phases.size(); ++i) {
        const auto until = i + 1 < facts.phases.size() ? facts.phases[i + 1].began : facts.elapsed;
        // Phase names are the pipeline's own few; anything else would be a fault, not data.
        phases[plain(facts.phases[i].name).get<std::string>()] = (until - facts.phases[i].began).count();
    }
    nlohmann::ordered_json bytes = {{"archive", nullptr}, {"objects", nullptr}, {"patches", nullptr}};
    for (const auto& [kind, count] : facts.bytes) {
        if (kind == "archive" || kind == "objects" || kind == "components") {
            bytes[kind] = count;
        }
    }
    // Stays when there is no end, which is how each report before the final one is written. A
    // failure without a kind becomes unclassified, and a success has a null kind.
    std::string result = "interrupted";
    nlohmann::ordered_json kind = nullptr;
    nlohmann::ordered_json exit_status = nullptr;
    if (end) {
        result = end->success ? "success" : "failure";
        if (!end->success) {
            kind = std::string(support::to_text(end->kind.value_or(support::FailureKind::unclassified)));
        }
        if (end->exit_status) {
            exit_status = *end->exit_status;
        }
    }
    return {
        {"schema", 1},
        {"installer", plain(run.installer_version)},
        {"app", plain(run.app_id)},
        {"mode", run.mode == "silent" ? "silent" : "window"},
        {"version", plain(facts.feed_version)},
        {"previousVersion", plain(run.previous_version)},
        {"result", result},
        {"failureKind", kind},
        {"phase", facts.phases.empty() ? nlohmann::ordered_json("Starting") : plain(facts.phases.back().name)},
        {"phases", phases},
        {"durationMs", facts.elapsed.count()},
        {"bytes", bytes},
        {"archiveSize", facts.archive_size ? nlohmann::ordered_json(*facts.archive_size) : nullptr},
        {"bytesBySource", nullptr},
        {"downloaded", facts.downloaded},
        {"plan", plain(facts.plan)},
        {"planReason", plain(facts.plan_reason)},
        {"retries", nullptr},
        {"rollout", nullptr},
        {"exitStatus", exit_status},
        {"appRunning", nullptr},
    };
}

std::string outcome_url()
{
    // The override is taken with whatever scheme it has, which lets a local server use plain http;
    // only the built-in address must be https.
    if (auto override_url = support::env::non_empty("OUTCOME_URL")) {
        return *override_url;
    }
    const std::string_view built = brand::outcome_url;
    // Reports leave the machine only encrypted; the build's check says the same.
    return built.starts_with("https://") ? std::string(built) : std::string();
}

OutcomeReport::OutcomeReport(std::shared_ptr<State> state) : state_(std::move(state))
{
    // The record owns this callback and State points back to the record, so both links are weak;
    // strong ones would keep the two alive for good.
    std::weak_ptr<State> weak = state_;
    record_ = std::make_shared<installer::RunRecord>([weak] {
        if (const auto state = weak.lock()) {
            const auto record = state->record.lock();
            const std::lock_guard lock(state->mutex);
            // Once end has set the flag, a late phase must not overwrite the final report with an
            // interrupted one.
            if (record && !state->ended) {
                state->keep(outcome_json(state->run, record->facts(), std::nullopt));
            }
        }
    });
    state_->record = record_;
}

std::shared_ptr<OutcomeReport> OutcomeReport::begin(std::string url, std::optional<std::filesystem::path> data_dir,
                                                    installer::HttpProfile http, OutcomeRun run)
{
    if (url.empty()) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->url = std::move(url);
    state->keeps_file = data_dir.has_value();
    state->pending = data_dir.value_or(fs::path()) / outcome_pending_file;
    state->http = std::move(http);
    state->run = std::move(run);
    // The constructor is private, and make_shared cannot reach it.
    std::shared_ptr<OutcomeReport> report(new OutcomeReport(state));

    // An earlier run's report, kept because it was killed or could not send it: sent once more, as
    // it is, and then dropped whatever happens, so a report never piles up or goes twice.
    std::ifstream kept;
    // Must be read before the keep below writes this run's report to the same path.
    if (state->keeps_file) {
        kept.open(state->pending, std::ios::binary);
    }
    if (kept) {
        std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
        kept.close();
        const auto earlier = nlohmann::ordered_json::parse(text, nullptr, false);
        // Parsing first means only a complete JSON object goes out again; the limit applies to the
        // text as read. No callback is passed, as the file is about to hold this run's report.
        if (earlier.is_object() && text.size() <= outcome_size_limit) {
            state->send(earlier.dump(), {}, state);
        } else {
            logger()->warn("an earlier outcome report that cannot be read is dropped");
        }
    }
    // Written without the lock, as the record has not been handed out yet and the thread sending
    // the earlier report does not touch the file.
    state->keep(outcome_json(state->run, report->record_->facts(), std::nullopt));
    return report;
}

void OutcomeReport::end(const OutcomeEnd& end)
{
    std::string text;
    {
        const std::lock_guard lock(state_->mutex);
        // Flag, facts and final write share one lock, so a phase callback either comes wholly
        // before this report or finds the run ended.
        state_->ended = true;
        const auto report = outcome_json(state_->run, record_->facts(), end);
        state_->keep(report);
        text = report.dump();
    }
    // Called with the lock released, because send takes the same mutex. With no answer the file
    // stays for the next run's begin to pick up.
    state_->send(
        std::move(text),
        [state = std::weak_ptr<State>(state_)](bool answered) {
            if (const auto kept = state.lock(); kept && answered) {
                kept->remove_kept();
            }
        },
        state_);
}

// An earlier report sent by begin counts too, so this waits for that as well. When the bound
// passes first it returns all the same, and the threads go on.
void OutcomeReport::wait(std::chrono::milliseconds bound)
{
    std::unique_lock lock(state_->mutex);
    (void)state_->idle.wait_for(lock, bound, [&] { return state_->sending == 0; });
}

void RecordingSink::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    if (event == installer::install_state_changed && payload.is_object()) {
        const auto state = payload.find("state");
        if (state != payload.end() && state->is_string()) {
            record_->phase(state->get<std::string>());
        }
        const bool downloading = state != payload.end() && *state == "Downloading";
        const auto progress = payload.find("progress");
        const auto total = payload.find("total_bytes");
        // Non-finite progress is kept out because clamp lets a NaN through, and turning that into
        // an integer is undefined.
        if (downloading && progress != payload.end() && total != payload.end() && progress->is_number() &&
            total->is_number() && std::isfinite(progress->get<double>())) {
            // Progress is a percentage: 25 with a total of 4000 bytes notes 1000, and 130 counts
            // as 100.
            const double share = std::clamp(progress->get<double>(), 0.0, 100.0) / 100;
            record_->downloaded(static_cast<std::uint64_t>(total->get<double>() * share));
        }
    }
    inner_.emit(event, payload);
}

void RecordingSink::feed_read(std::string_view version)
{
    record_->feed_version(version);
    inner_.feed_read(version);
}

} // namespace installer
