#include "download/download.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "download/log_target.hpp"
#include "support/ascii.hpp"
#include "support/file_descriptor.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "support/url.hpp"

namespace download {

namespace {

constexpr int max_attempts = 3;
constexpr std::size_t part_channel_capacity = 100;
constexpr std::uint64_t unknown_end = std::numeric_limits<std::uint64_t>::max();
// How far past the feed's size a body without an announced size may run (beside an eighth more).
constexpr std::uint64_t unbounded_size_margin = 1 << 20;
// Reading the socket 256 KiB at a time instead of curl's 16 KiB takes a sixteenth of the polls
// and reads for the same bytes.
constexpr std::size_t part_receive_buffer = 256 * 1024;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

// A Content-Length as a signed decimal; anything unreadable counts as 0, as if it were absent.
std::int64_t read_content_length(const support::http::ResponseHead& head)
{
    const auto value = head.header("Content-Length");
    if (!value || value->empty()) {
        return 0;
    }
    std::string_view digits = *value;
    const bool plus = digits.starts_with('+');
    if (plus) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || (plus && digits.front() == '-')) {
        return 0;
    }
    std::int64_t size = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    return size;
}

// The first byte position of a "bytes first-last/length" Content-Range.
std::optional<std::uint64_t> content_range_start(const support::http::ResponseHead& head)
{
    const auto value = head.header("Content-Range");
    if (!value || !value->starts_with("bytes ")) {
        return std::nullopt;
    }
    const std::string_view rest = value->substr(6);
    std::uint64_t first = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
    if (error != std::errc() || end == rest.data() + rest.size() || *end != '-') {
        return std::nullopt;
    }
    return first;
}

// The complete length of a "bytes first-last/length" Content-Range; nothing for "*" or no header.
std::optional<std::uint64_t> content_range_total(const support::http::ResponseHead& head)
{
    const auto value = head.header("Content-Range");
    if (!value) {
        return std::nullopt;
    }
    const auto slash = value->rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = value->substr(slash + 1);
    std::uint64_t total = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return total;
}

// The file a URL names, for the log: its last path segment.
std::string name_of(std::string_view url)
{
    const auto parsed = support::Url::parse(url);
    return parsed ? parsed->path_segments().back() : std::string("the file");
}

// What tells one version of the server's file from another, in the form If-Range takes: a strong
// ETag, else Last-Modified; empty when the server gives neither (a weak ETag may not be used).
std::string range_validator(const support::http::ResponseHead& head)
{
    if (const auto etag = head.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
        return std::string(*etag);
    }
    if (const auto modified = head.header("Last-Modified"); modified && !modified->empty()) {
        return std::string(*modified);
    }
    return {};
}

// What a size request tells: the file's size (0 when the server gives none) and what tells this
// version of the file from another.
struct SizeAnswer {
    std::uint64_t size = 0;
    std::string validator;
};

// Why a source gave no size.
enum class SizeFailure {
    refused,     // an error status, or a Content-Length below zero: asking again would not help
    no_response, // nothing came in three attempts
};

// GET without Range, reading only the head: the size from Content-Length.
std::expected<SizeAnswer, SizeFailure> request_total_size(const support::http::Client& client, const std::string& url,
                                                          const support::http::Headers& headers)
{
    const support::http::Request request{url, headers};
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        auto head = client.send(request, [](const support::http::ResponseHead&) { return false; }, {});
        if (!head) {
            logger()->debug("get total size error {}, retries: {}", url, attempt);
            continue;
        }
        const std::int64_t length = read_content_length(*head);
        if (head->status < 200 || head->status > 299 || length < 0) {
            return std::unexpected(SizeFailure::refused);
        }
        return SizeAnswer{static_cast<std::uint64_t>(length), range_validator(*head)};
    }
    return std::unexpected(SizeFailure::no_response);
}

// Whether a record left by an earlier call describes this very file: same URL, same version on the
// server, same size and so the same ranges, and the partial file still there.
// Another source of the file may have left it: with pieces, whatever it left is checked piece by
// piece as it is read back, so the same size is enough; without, only the same source confirming
// the same version is.
bool resumes(const ResumeState& state, const Sources& sources, std::size_t answering, const SizeAnswer& answer,
             const std::filesystem::path& target, const PlanLimits& limits, std::uint64_t piece_size)
{
    const std::uint64_t size = answer.size;
    const bool same_source = state.url == sources.url(answering);
    const bool checked_source = piece_size > 0 && sources.index_of(state.url).has_value();
    if (answer.validator.empty() || state.size != size || !(same_source || checked_source) ||
        (same_source && state.validator != answer.validator)) {
        return false;
    }
    const auto ranges = part_ranges(size, plan_parts(size, limits, piece_size));
    if (ranges.size() != state.ranges.size()) {
        return false;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start != state.ranges[i].start || ranges[i].end != state.ranges[i].end) {
            return false;
        }
    }
    std::error_code error;
    return std::filesystem::is_regular_file(target, error);
}

// A refused file is of no use to anyone, and on a full disk its bytes are what the user needs back.
void discard(const std::filesystem::path& target, const std::filesystem::path& record)
{
    remove_resume_state(record);
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
}

constexpr std::uint64_t min_record_interval = 1 << 20;

// What one part has written and not yet told. The progress channel, the resume record and the
// written prefix hear of it per MiB, or per tenth of a second on a slow line, and at the end of
// every attempt, rather than per chunk: each telling is a hand-off between threads.
class PartReport {
public:
    static constexpr std::uint64_t report_bytes = 1 << 20;
    static constexpr std::chrono::milliseconds report_interval{100};

    PartReport(support::Sender<std::uint64_t>& progress, const PartOptions& options, std::uint64_t end)
        : progress_(progress), options_(options), end_(end)
    {
    }

    // A chunk was written and `offset` is the next byte of the part.
    [[nodiscard]] support::Result<void> written(std::uint64_t length, std::uint64_t offset)
    {
        unsent_ += length;
        offset_ = offset;
        if (unsent_ >= report_bytes || Clock::now() - last_ >= report_interval) {
            return flush();
        }
        return {};
    }

    [[nodiscard]] support::Result<void> flush()
    {
        if (unsent_ == 0) {
            return {};
        }
        last_ = Clock::now();
        if (options_.resume) {
            if (auto recorded = options_.resume->advance(options_.index, offset_); !recorded) {
                if (recorded.error().disk_full()) {
                    return recorded;
                }
                logger()->debug("{}", recorded.error());
            }
        }
        if (options_.prefix) {
            // Only the part's own range counts: past it another part may still write.
            if (end_ != unknown_end && offset_ > end_ + 1) {
                options_.prefix->stray();
            }
            if (options_.pieces) {
                verified();
            } else {
                options_.prefix->advance(options_.index, end_ == unknown_end ? offset_ : std::min(offset_, end_ + 1));
            }
        }
        const std::uint64_t length = std::exchange(unsent_, 0);
        return progress_.send(length);
    }

    // With pieces, the prefix runs only through the range's verified pieces, so a reader never
    // hashes a piece that is still to be fetched again.
    void verified()
    {
        if (options_.prefix && options_.pieces) {
            options_.prefix->advance(options_.index, options_.pieces->verified_from(options_.range_start, end_));
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    support::Sender<std::uint64_t>& progress_;
    const PartOptions& options_;
    const std::uint64_t end_;
    std::uint64_t unsent_ = 0;
    std::uint64_t offset_ = 0;
    Clock::time_point last_ = Clock::now();
};

// Ends the written prefix however download_file returns, so its reader never waits in vain.
class PrefixEnd {
public:
    explicit PrefixEnd(std::shared_ptr<WrittenPrefix> prefix) : prefix_(std::move(prefix)) {}
    PrefixEnd(const PrefixEnd&) = delete;
    PrefixEnd& operator=(const PrefixEnd&) = delete;
    ~PrefixEnd()
    {
        if (prefix_) {
            prefix_->end(usable_);
        }
    }

    void usable() { usable_ = true; }

private:
    std::shared_ptr<WrittenPrefix> prefix_;
    bool usable_ = false;
};

} // namespace

support::Result<std::string> get_file_name(std::string_view url)
{
    auto parsed = support::Url::parse(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // Serialised segments are ASCII (everything else is percent-encoded), so ASCII lower-casing is
    // the whole of Unicode lower-casing here, and it lower-cases the hex digits of escapes too.
    return support::ascii::to_lower(parsed->path_segments().back());
}

namespace {

// Where the file goes, and the URL in the form the client takes.
struct Target {
    std::string url;
    std::filesystem::path path;
    std::filesystem::path record; // the resume record beside it
};

support::Result<Target> name_target(std::string_view name, std::string_view url, const std::filesystem::path& directory,
                                    const DownloadOptions& options)
{
    auto parsed = support::Url::parse(url);
    if (!parsed) {
        return support::fail("download error: {} is not a usable URL: {}", url, parsed.error());
    }
    auto file_name = get_file_name(url);
    if (!file_name) {
        return std::unexpected(file_name.error());
    }
    // An empty name would make the folder itself the target, and its existence a false success.
    if (file_name->empty()) {
        return support::fail("download error: {} names no file", url);
    }
    std::filesystem::path path = directory / (options.file_name.empty() ? *file_name : options.file_name);
    logger()->info("start download {} to {:?}", name, path.string());
    std::filesystem::path record = resume_state_path(path);
    // The client takes URLs in their serialised form; the "?t=" of a version may need escaping.
    return Target{parsed->href(), std::move(path), std::move(record)};
}

std::shared_ptr<Sources> gather_sources(const Target& target, std::string_view name,
                                        const std::vector<std::string>& mirrors)
{
    std::vector<std::string> urls{target.url};
    for (const std::string& mirror : mirrors) {
        if (auto mirror_url = support::Url::parse(mirror); mirror_url) {
            urls.push_back(mirror_url->href());
        } else {
            logger()->info("mirror {} of {} is not a usable URL: {}", mirror, name, mirror_url.error());
        }
    }
    return std::make_shared<Sources>(std::move(urls));
}

// The size from the first source that gives one; the others must give the same.
struct Probe {
    std::size_t answering = 0;
    SizeAnswer answer;
};

// Fails with why the last source gave no size.
std::expected<Probe, SizeFailure> probe(const support::http::Client& client, Sources& sources,
                                        const support::http::Headers& headers, std::string_view name)
{
    SizeFailure failure = SizeFailure::no_response;
    for (std::size_t answering = 0; answering < sources.size(); ++answering) {
        auto answer = request_total_size(client, sources.url(answering), headers);
        if (answer) {
            return Probe{answering, std::move(*answer)};
        }
        failure = answer.error();
        if (answering + 1 < sources.size()) {
            logger()->info("{} gives no size for {}; {} takes over", sources.describe(answering), name,
                           sources.describe(answering + 1));
            sources.failed(answering);
        }
    }
    return std::unexpected(failure);
}

// What the size allows, decided before anything on disk is touched.
struct FilePlan {
    std::uint64_t size = 0;
    std::shared_ptr<PieceCheck> pieces; // none when the feed's do not describe this file
    std::uint64_t piece_size = 0;
    std::optional<std::uint64_t> file_limit;
    bool resumable = false; // a record is worth keeping
};

support::Result<FilePlan> plan_file(const Probe& probe, const std::string& url, std::string_view name,
                                    const DownloadOptions& options)
{
    const std::uint64_t size = probe.answer.size;
    if (options.expected_size > 0 && size > options.expected_size) {
        if (options.size_is_bound) {
            return support::fail("download error: {} is {} bytes, more than the {} the feed gives", url, size,
                                 options.expected_size);
        }
        logger()->info("{} is {} bytes, the feed gives {}; its digest decides", url, size, options.expected_size);
    }
    FilePlan plan{.size = size, .pieces = options.pieces};
    // Pieces are checked against the file the server has; a list for another size checks nothing.
    if (plan.pieces) {
        if (size > 0 && plan.pieces->list().covers(size)) {
            plan.pieces->begin(size);
            plan.piece_size = plan.pieces->list().piece_size;
        } else {
            logger()->info("the feed's {} pieces do not describe {} of {} bytes; its digest alone decides",
                           plan.pieces->list().hashes.size(), name, size);
            plan.pieces->begin(0);
            plan.pieces.reset();
        }
    }
    // A body never runs past the announced size, or, without one, far past the feed's.
    if (size > 0) {
        plan.file_limit = size;
    } else if (options.expected_size > 0) {
        plan.file_limit = options.size_is_bound
                              ? options.expected_size
                              : options.expected_size + options.expected_size / 8 + unbounded_size_margin;
    }
    // A record is only worth keeping when the server can later confirm its file is the same one.
    plan.resumable = options.resume && size > 0 && !probe.answer.validator.empty();
    return plan;
}

// The file the parts write into, and what an earlier run left of it when that is continued.
struct Opened {
    std::shared_ptr<TargetFile> file;
    std::optional<ResumeState> previous;
};

support::Result<Opened> open_or_resume(const Target& target, const Sources& sources, const Probe& probe,
                                       const FilePlan& plan, const PlanLimits& limits, std::string_view name,
                                       const DownloadOptions& options)
{
    std::optional<ResumeState> previous;
    if (options.resume) {
        previous = read_resume_state(target.record);
        if (previous && !(plan.resumable && resumes(*previous, sources, probe.answering, probe.answer, target.path,
                                                    limits, plan.piece_size))) {
            logger()->info("start over {}: the partial download is not of the server's current file", name);
            previous.reset();
        }
        if (!previous) {
            // Before the truncation, so no record ever claims bytes the file no longer holds.
            remove_resume_state(target.record);
        }
    }
    auto file = previous ? TargetFile::open_existing(target.path) : TargetFile::create(target.path);
    if (!file) {
        if (file.error().disk_full()) {
            discard(target.path, target.record);
            return std::unexpected(file.error());
        }
        logger()->debug("{}", file.error());
        return support::fail("download error");
    }
    return Opened{std::move(*file), std::move(previous)};
}

// What every part is given, and how many bytes of the file are on disk before they start.
struct Layout {
    PartOptions part_options;
    std::uint64_t written = 0;
};

// Sets up the record and the following reader for the ranges, and tells the caller how far a
// resumed file already is.
support::Result<Layout> lay_out_parts(const Target& target, const std::shared_ptr<Sources>& sources, const Probe& probe,
                                      const FilePlan& plan, const Opened& opened, const PlanLimits& limits,
                                      std::string_view name, const DownloadOptions& options,
                                      support::Sender<FileProgress>& progress)
{
    const std::string& url = sources->url(probe.answering);
    const std::optional<ResumeState>& previous = opened.previous;
    Layout layout{.part_options = {.file_limit = plan.file_limit,
                                   .prefix = options.prefix,
                                   .pieces = plan.pieces,
                                   .minimum_rate = options.minimum_rate}};
    PartOptions& part_options = layout.part_options;
    if (sources->size() > 1) {
        part_options.sources = sources;
        part_options.validator_source = probe.answering;
    }
    if (previous && previous->url != url) {
        logger()->info("resume download {} left by {}, now from {}", name, describe_source(previous->url),
                       sources->describe(probe.answering));
    }
    std::vector<RangeState> ranges;
    for (const PartRange& range : part_ranges(plan.size, plan_parts(plan.size, limits, plan.piece_size))) {
        ranges.push_back({range.start, range.end, range.start});
    }
    if (previous) {
        ranges = previous->ranges;
    }
    if (plan.resumable) {
        ResumeState state = previous.value_or(ResumeState{url, probe.answer.validator, plan.size, ranges});
        layout.written = state.bytes_on_disk();
        const std::uint64_t interval =
            options.record_interval > 0 ? options.record_interval : std::max(min_record_interval, plan.size / 32);
        // Within one run the ranges may come from different servers behind one name, each with its
        // own validator for the same bytes: only a resume across runs asks for the recorded one.
        if (previous) {
            part_options.validator = previous->validator;
            part_options.validator_source = sources->index_of(previous->url).value_or(probe.answering);
        }
        part_options.resume =
            std::make_shared<ResumeLog>(target.record, std::move(state), opened.file, interval, options.record_period);
    }
    if (options.prefix) {
        // What an earlier run left is hashed first, while the rest is still on its way; with pieces,
        // once the parts have read it back and checked it.
        if (plan.pieces) {
            for (RangeState& range : ranges) {
                range.next = range.start;
            }
        }
        options.prefix->begin(target.path, ranges);
    }
    if (previous) {
        logger()->info("resume download {} at {} of {} bytes, the server confirms {}", name, layout.written, plan.size,
                       probe.answer.validator);
        if (auto sent = progress.send({std::string(name), layout.written}); !sent) {
            return std::unexpected(sent.error());
        }
    }
    return layout;
}

// How the parts ended: a crashed task, or the caller no longer listening; the rest is judged by
// the file.
struct PartsEnd {
    std::optional<support::Error> crashed;
    std::optional<support::Error> stopped;
};

PartsEnd run_parts(const support::http::Client& client, const std::string& url, const support::http::Headers& headers,
                   const FilePlan& plan, const Opened& opened, const Layout& layout, const PlanLimits& limits,
                   std::string_view name, support::Sender<FileProgress>& progress)
{
    auto [part_sender, part_receiver] = support::make_channel<std::uint64_t>(part_channel_capacity);
    auto concurrent =
        support::spawn([client, url, headers, file = opened.file, size = plan.size, sender = std::move(part_sender),
                        limits, part_options = layout.part_options,
                        resumed = opened.previous ? opened.previous->ranges : std::vector<RangeState>{}]() mutable {
            return download_file_concurrent(std::move(client), std::move(url), std::move(headers), std::move(file),
                                            size, std::move(sender), limits, part_options, resumed);
        });

    // Whatever ends this call, it ends after every part: a part left running could write into a
    // file that a later attempt has already verified.
    PartsEnd end;
    std::uint64_t written = layout.written;
    while (const auto length = part_receiver.receive()) {
        written += *length;
        if (end.stopped) {
            continue;
        }
        if (auto sent = progress.send({std::string(name), written}); !sent) {
            end.stopped = sent.error();
            // The parts stop at their next write instead of running to their end.
            opened.file->refuse(*end.stopped);
        }
    }
    if (auto finished = concurrent.join(); !finished) {
        end.crashed = finished.error();
    }
    return end;
}

enum class Settled {
    complete,   // the file is on disk, complete or as far as the parts got
    start_over, // the server has another version of what an earlier run left
};

// Puts the record and the file in the state the parts' end calls for.
support::Result<Settled> settle(const Target& target, TargetFile& file, const std::shared_ptr<ResumeLog>& resume,
                                const PartsEnd& end, std::string_view name, const DownloadOptions& options)
{
    if (end.stopped) {
        if (resume) {
            resume->stop();
        }
        return std::unexpected(*end.stopped);
    }
    if (end.crashed) {
        return std::unexpected(*end.crashed);
    }
    // No record may land after the one written or removed below. A complete file needs none, so a
    // sync the record writer has under way is not waited for: the file is wanted now.
    if (resume) {
        if (std::ranges::all_of(resume->state().ranges, &RangeState::complete)) {
            resume->abandon();
        } else {
            resume->stop();
        }
    }
    if (file.starting_over()) {
        discard(target.path, target.record);
        logger()->info("start over {}: {}", name, file.refusal()->message());
        if (options.prefix) {
            options.prefix->stray();
        }
        return Settled::start_over;
    }
    if (const auto refused = file.refusal()) {
        discard(target.path, target.record);
        return std::unexpected(*refused);
    }
    if (resume) {
        const ResumeState state = resume->state();
        if (std::ranges::all_of(state.ranges, &RangeState::complete)) {
            remove_resume_state(target.record);
        } else if (auto recorded = resume->checkpoint(); !recorded && recorded.error().disk_full()) {
            discard(target.path, target.record);
            return std::unexpected(recorded.error());
        }
    }
    std::error_code error;
    if (!std::filesystem::exists(target.path, error)) {
        return support::fail("download error");
    }
    return Settled::complete;
}

} // namespace

support::Result<std::string> download_file(std::string_view name, std::string_view url,
                                           const support::http::Client& client, const support::http::Headers& headers,
                                           support::Sender<FileProgress> progress,
                                           const std::filesystem::path& directory, const PlanLimits& limits,
                                           const DownloadOptions& options)
{
    PrefixEnd prefix_end(options.prefix);
    const auto target = name_target(name, url, directory, options);
    if (!target) {
        return std::unexpected(target.error());
    }
    const auto sources = gather_sources(*target, name, options.mirrors);
    const auto probed = probe(client, *sources, headers, name);
    if (!probed) {
        return support::fail("download error");
    }
    const std::string& answering_url = sources->url(probed->answering);
    const auto plan = plan_file(*probed, answering_url, name, options);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    const auto opened = open_or_resume(*target, *sources, *probed, *plan, limits, name, options);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const auto layout = lay_out_parts(*target, sources, *probed, *plan, *opened, limits, name, options, progress);
    if (!layout) {
        return std::unexpected(layout.error());
    }
    const PartsEnd end = run_parts(client, answering_url, headers, *plan, *opened, *layout, limits, name, progress);
    const auto settled = settle(*target, *opened->file, layout->part_options.resume, end, name, options);
    if (!settled) {
        return std::unexpected(settled.error());
    }
    if (*settled == Settled::start_over) {
        // What an earlier run left is of no use, but this is no failure: the whole file is fetched
        // again, as a fresh download.
        DownloadOptions fresh = options;
        fresh.prefix = nullptr;
        auto again = download_file(name, url, client, headers, progress, directory, limits, fresh);
        if (again) {
            prefix_end.usable();
        }
        return again;
    }
    prefix_end.usable();
    return target->path.string();
}

support::Result<void> download_file_concurrent(support::http::Client client, std::string url,
                                               support::http::Headers headers, std::shared_ptr<TargetFile> file,
                                               std::uint64_t total_size, support::Sender<std::uint64_t> progress,
                                               const PlanLimits& limits, const PartOptions& options,
                                               const std::vector<RangeState>& resumed)
{
    const PartPlan plan = plan_parts(total_size, limits, options.pieces ? options.pieces->list().piece_size : 0);
    logger()->debug("{} total_size is: {}, parts is: {}, part_size is: {}", url, total_size, plan.count,
                    plan.part_size);

    std::vector<support::Task<support::Result<void>>> parts;
    const auto ranges = part_ranges(total_size, plan);
    for (std::size_t index = 0; index < ranges.size(); ++index) {
        std::uint64_t start = ranges[index].start;
        if (index < resumed.size()) {
            // A complete range has nothing to fetch, but its pieces are still to be checked.
            if (resumed[index].complete() && !options.pieces) {
                continue;
            }
            start = resumed[index].next;
        }
        PartOptions part_options = options;
        part_options.index = index;
        part_options.range_start = ranges[index].start;
        parts.push_back(support::spawn(
            [client, url, headers, file, progress, start, end = ranges[index].end, part_options]() mutable {
                return download_part(std::move(client), std::move(url), std::move(headers), std::move(file),
                                     std::move(progress), start, end, part_options);
            }));
    }
    // A part's own error leaves a short range for the digest check. A crashed part fails the file,
    // which stops the others at their next write; every part is awaited all the same.
    std::optional<support::Error> crashed;
    for (auto& part : parts) {
        if (auto finished = part.join(); !finished && !crashed) {
            crashed = finished.error();
            file->refuse(*crashed);
        }
    }
    if (crashed) {
        return std::unexpected(*crashed);
    }
    if (auto refused = file->refusal()) {
        return std::unexpected(*refused);
    }
    return {};
}

namespace {

// How one request for a part's bytes ended, and so what the part does next.
enum class AttemptOutcome {
    completed,           // the range is written, or as much of it as a whole-file answer holds
    whole_file,          // the whole file came for a range that does not start at byte 0
    no_answer,           // no head arrived (connect, proxy, TLS, time limit)
    stream_broke,        // the head came, then the body broke off or stalled
    wrong_answer,        // a page, another size, another range or an error status
    short_answer,        // a 206 that ended before the range did
    changed_on_server,   // If-Range was answered with another version of the file
    file_limit_exceeded, // the server sent more than the file holds
    disk_full,
    write_failed, // the file cannot be written, or was refused meanwhile
    stopped,      // nobody listens to the progress any more
};

// What stays the same over the attempts at one span of a part.
struct Span {
    const support::http::Client& client;
    const std::string& url; // the part's, which names the file in messages
    const support::http::Headers& headers;
    TargetFile& file;
    PartReport& report;
    const PartOptions& options;
    PieceHasher* hasher; // null: no pieces to check
    Sources* sources;    // null: the part's URL alone
    std::uint64_t start;
    std::uint64_t limit; // no byte at or past it is written; 0: none
};

// One request of a span's bytes offset..last to one source, writing what comes.
class PartAttempt {
public:
    PartAttempt(const Span& span, std::size_t source, std::uint64_t offset, std::uint64_t last)
        : span_(span),
          source_(source),
          first_(offset),
          offset_(offset),
          last_(last),
          // Servers refuse an end past their largest offset, so an unknown end asks for "the rest".
          range_(last == 0 || last == unknown_end ? fmt::format("bytes={}-", offset)
                                                  : fmt::format("bytes={}-{}", offset, last))
    {
    }

    [[nodiscard]] AttemptOutcome run();

    // The next byte to fetch, and the last the span may write, as the answer left them.
    [[nodiscard]] std::uint64_t offset() const { return offset_; }
    [[nodiscard]] std::uint64_t last() const { return last_; }
    // Why a wrong answer or a failed request was of no use.
    [[nodiscard]] const std::string& why() const { return why_; }
    // What ends the part, for the outcomes that end it in an error.
    [[nodiscard]] const support::Error& failure() const { return *failure_; }

    // Why this source failed the attempt; a later attempt turns to another.
    void leave_source(std::string_view why) const;

private:
    [[nodiscard]] support::http::Request request() const;
    [[nodiscard]] bool sends_validator() const;
    bool on_head(const support::http::ResponseHead& head);
    bool on_partial(const support::http::ResponseHead& head);
    bool on_whole_file(const support::http::ResponseHead& head);
    bool on_chunk(std::string_view chunk);
    void check_pieces(std::string_view chunk);
    // Both return false, for a handler to end the transfer with.
    bool refuse(std::string why);
    bool fail(AttemptOutcome outcome, support::Error error);
    [[nodiscard]] AttemptOutcome outcome(const support::http::RequestResult<support::http::ResponseHead>& answer);

    const Span& span_;
    const std::size_t source_;
    const std::uint64_t first_;
    std::uint64_t offset_;
    std::uint64_t last_;
    const std::string range_;
    // What a handler that ended the transfer found; a failure's error is in failure_.
    AttemptOutcome verdict_ = AttemptOutcome::completed;
    std::optional<support::Error> failure_;
    std::string why_;
    bool partial_ = false;   // a 206 for the range from offset
    std::uint64_t skip_ = 0; // leading body bytes that are already on disk
    bool spoilt_ = false;    // this source sent a wrong piece
};

AttemptOutcome PartAttempt::run()
{
    const support::http::Request sent = request();
    const auto began = std::chrono::steady_clock::now();
    const auto answer = span_.client.send(sent, std::bind_front(&PartAttempt::on_head, this),
                                          std::bind_front(&PartAttempt::on_chunk, this));
    if (span_.sources && offset_ > first_) {
        span_.sources->delivered(source_, offset_ - first_, std::chrono::steady_clock::now() - began);
    }
    // What this attempt wrote is told before anything else happens to the part.
    if (auto reported = span_.report.flush(); !reported && !failure_) {
        fail(AttemptOutcome::stopped, reported.error());
    }
    return outcome(answer);
}

AttemptOutcome PartAttempt::outcome(const support::http::RequestResult<support::http::ResponseHead>& answer)
{
    if (failure_) {
        return failure_->disk_full() ? AttemptOutcome::disk_full : verdict_;
    }
    if (verdict_ == AttemptOutcome::whole_file) {
        return verdict_;
    }
    if (!answer) {
        why_ = answer.error().message;
        // Only a body that broke off had a head; a proxy's refusal is as good as no answer.
        return answer.error().kind == support::http::ErrorKind::stream ? AttemptOutcome::stream_broke
                                                                       : AttemptOutcome::no_answer;
    }
    if (verdict_ == AttemptOutcome::wrong_answer) {
        return verdict_;
    }
    // A server may answer a range with fewer bytes than asked; the rest is asked for again.
    if (partial_ && offset_ <= last_ && last_ != unknown_end) {
        return AttemptOutcome::short_answer;
    }
    return AttemptOutcome::completed;
}

support::http::Request PartAttempt::request() const
{
    support::http::Request request{.url = span_.sources ? span_.sources->url(source_) : span_.url,
                                   .headers = {{"Range", range_}},
                                   .receive_buffer = part_receive_buffer,
                                   .minimum_rate = span_.options.minimum_rate};
    if (span_.sources) {
        request.read_timeout = stall_period;
    }
    if (sends_validator()) {
        request.headers.push_back({"If-Range", span_.options.validator});
    }
    request.headers.insert(request.headers.end(), span_.headers.begin(), span_.headers.end());
    return request;
}

bool PartAttempt::sends_validator() const
{
    return !span_.options.validator.empty() && (!span_.sources || source_ == span_.options.validator_source);
}

bool PartAttempt::on_head(const support::http::ResponseHead& head)
{
    // With somewhere else to turn, a page where the file should be is a failing source.
    if (span_.sources && (head.status == 200 || head.status == 206) &&
        head.header("Content-Type").value_or("").starts_with("text/html")) {
        return refuse(fmt::format("an HTML page for {}", range_));
    }
    if (head.status == 206) {
        return on_partial(head);
    }
    if (head.status == 200) {
        return on_whole_file(head);
    }
    return refuse(fmt::format("unexpected status {} for {}", head.status, range_));
}

bool PartAttempt::on_partial(const support::http::ResponseHead& head)
{
    if (span_.sources && span_.limit > 0 && content_range_total(head) != span_.limit) {
        return refuse(
            fmt::format("another size than {} in \"{}\"", span_.limit, head.header("Content-Range").value_or("")));
    }
    if (content_range_start(head) == offset_) {
        partial_ = true;
        return true;
    }
    return refuse(
        fmt::format("unexpected Content-Range \"{}\" for {}", head.header("Content-Range").value_or(""), range_));
}

bool PartAttempt::on_whole_file(const support::http::ResponseHead& head)
{
    // If-Range answered with the whole file: what is on disk is of another version.
    if (sends_validator() && range_validator(head) != span_.options.validator) {
        span_.file.start_over(support::Error(fmt::format("{} changed on the server since the last run", span_.url)));
        return fail(AttemptOutcome::changed_on_server, *span_.file.refusal());
    }
    if (span_.start != 0) {
        verdict_ = AttemptOutcome::whole_file;
        return false;
    }
    const std::int64_t length = read_content_length(head);
    last_ = length > 0 ? static_cast<std::uint64_t>(length) - 1 : unknown_end;
    if (span_.limit > 0) {
        last_ = std::min(last_, span_.limit - 1);
    }
    skip_ = offset_;
    return true;
}

bool PartAttempt::on_chunk(std::string_view chunk)
{
    const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, chunk.size()));
    skip_ -= skipped;
    chunk.remove_prefix(skipped);
    if (chunk.empty()) {
        return true;
    }
    const std::uint64_t limit = span_.limit;
    // More than the file holds is a server that lies about it: nothing of it is kept.
    if (limit > 0 && chunk.size() > limit - std::min(offset_, limit)) {
        span_.file.refuse(
            support::Error(fmt::format("download error: {} sends more than its {} bytes", span_.url, limit)));
        return fail(AttemptOutcome::file_limit_exceeded, *span_.file.refusal());
    }
    // Never past the range: what a server sends beyond it belongs to another part.
    const std::uint64_t room = last_ - offset_ + 1;
    const bool overflows = room != 0 && chunk.size() > room;
    if (overflows) {
        chunk = chunk.substr(0, static_cast<std::size_t>(room));
    }
    if (auto written = span_.file.write_at(offset_, chunk); !written) {
        return fail(AttemptOutcome::write_failed, written.error());
    }
    check_pieces(chunk);
    offset_ += chunk.size();
    if (auto reported = span_.report.written(chunk.size(), offset_); !reported) {
        return fail(AttemptOutcome::stopped, reported.error());
    }
    return !overflows;
}

void PartAttempt::check_pieces(std::string_view chunk)
{
    if (!span_.hasher) {
        return;
    }
    const std::size_t bad_before = span_.hasher->bad_count();
    span_.hasher->add(offset_, chunk);
    // A source that sends a wrong piece is not asked again while another is in good standing.
    if (span_.sources && span_.hasher->bad_count() > bad_before && !spoilt_) {
        spoilt_ = true;
        span_.sources->failed(source_);
    }
}

bool PartAttempt::refuse(std::string why)
{
    verdict_ = AttemptOutcome::wrong_answer;
    why_ = std::move(why);
    return false;
}

bool PartAttempt::fail(AttemptOutcome outcome, support::Error error)
{
    verdict_ = outcome;
    failure_ = std::move(error);
    return false;
}

void PartAttempt::leave_source(std::string_view why) const
{
    Sources* sources = span_.sources;
    if (!sources) {
        return;
    }
    sources->failed(source_);
    logger()->info("bytes {}-{} of {}: {} failed ({}); {} takes over", offset_, last_, name_of(span_.url),
                   sources->describe(source_), why, sources->describe(sources->pick()));
}

void log_retry(std::uint32_t retries, std::uint64_t offset, std::string_view why)
{
    logger()->info("part retries {}, offset {}, download error: {}", retries, offset, why);
}

// Bytes start..end of a part, with three attempts: what download_part does for its range, and again
// for each piece of it found wrong. Every byte written goes to `hasher` too, when there is one.
support::Result<void> fetch_span(const support::http::Client& client, const std::string& url,
                                 const support::http::Headers& headers, TargetFile& file, PartReport& report,
                                 std::uint64_t start, std::uint64_t end, const PartOptions& options,
                                 PieceHasher* hasher)
{
    const Span span{client,  url,
                    headers, file,
                    report,  options,
                    hasher,  options.sources.get(),
                    start,   options.file_limit.value_or(0)};
    std::uint64_t offset = start;
    // The last byte this part may write. A server that ignores Range sends the whole file, which
    // only the part at byte 0 takes, up to that response's length.
    std::uint64_t last = span.limit > 0 ? std::min(end, span.limit - 1) : end;
    // Each source gets the attempts one alone would get.
    const std::uint32_t attempts = max_attempts * static_cast<std::uint32_t>(span.sources ? span.sources->size() : 1);
    std::uint32_t retries = 0;

    while (retries < attempts && offset <= last) {
        PartAttempt attempt(span, span.sources ? span.sources->pick() : 0, offset, last);
        const AttemptOutcome outcome = attempt.run();
        offset = attempt.offset();
        last = attempt.last();
        switch (outcome) {
            case AttemptOutcome::completed:
                return {};
            case AttemptOutcome::disk_full:
                file.refuse(attempt.failure());
                [[fallthrough]];
            case AttemptOutcome::changed_on_server:
            case AttemptOutcome::file_limit_exceeded:
            case AttemptOutcome::write_failed:
            case AttemptOutcome::stopped:
                return std::unexpected(attempt.failure());
            case AttemptOutcome::whole_file:
                // A source that ignores Range serves only the part at byte 0; another may serve this one.
                if (!span.sources) {
                    return {};
                }
                ++retries;
                attempt.leave_source("the whole file for a range");
                break;
            case AttemptOutcome::no_answer:
                ++retries;
                attempt.leave_source(attempt.why());
                break;
            case AttemptOutcome::stream_broke:
            case AttemptOutcome::wrong_answer:
                ++retries;
                log_retry(retries, offset, attempt.why());
                attempt.leave_source(attempt.why());
                break;
            case AttemptOutcome::short_answer:
                ++retries;
                log_retry(retries, offset, fmt::format("the response ended before byte {}", last));
                attempt.leave_source("a short answer");
                break;
        }
    }
    return {};
}

// Feeds what an earlier run left of the range, bytes from..to (exclusive), to `hasher`.
support::Result<void> read_back(const std::string& path, std::uint64_t from, std::uint64_t to, PieceHasher& hasher)
{
    support::FileDescriptor input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        return support::fail("cannot read {} back: {}", path, std::system_category().message(errno));
    }
    std::vector<char> buffer(1 << 20);
    std::uint64_t offset = from;
    while (offset < to) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - offset));
        const ssize_t count = ::pread(input.get(), buffer.data(), wanted, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return support::fail("cannot read {} back at {}: {}", path, offset,
                                 count == 0 ? "the file ends there" : std::system_category().message(errno));
        }
        hasher.add(offset, std::span(buffer.data(), static_cast<std::size_t>(count)));
        offset += static_cast<std::uint64_t>(count);
    }
    return {};
}

constexpr int piece_attempts = 3;

} // namespace

support::Result<void> download_part(support::http::Client client, std::string url, support::http::Headers headers,
                                    std::shared_ptr<TargetFile> file, support::Sender<std::uint64_t> progress,
                                    std::uint64_t start, std::uint64_t end, const PartOptions& options)
{
    logger()->debug("start download {} part: {} {}", url, start, end);
    PartReport report(progress, options, end);
    std::optional<PieceHasher> hasher;
    if (options.pieces) {
        hasher.emplace(options.pieces, options.range_start);
        // What an earlier run left is checked like what arrives; a piece spoilt on disk is fetched again.
        if (options.range_start < start) {
            const std::uint64_t to = std::min(start, end + 1);
            if (auto read = read_back(file->path(), options.range_start, to, *hasher); !read) {
                // Unchecked, those pieces leave the whole-file digest to decide.
                logger()->info("{}", read.error());
                hasher.emplace(options.pieces, to);
            }
            report.verified();
        }
    }
    if (auto fetched =
            fetch_span(client, url, headers, *file, report, start, end, options, hasher ? &*hasher : nullptr);
        !fetched) {
        return fetched;
    }
    if (hasher) {
        std::vector<std::size_t> bad = hasher->take_bad();
        std::ranges::sort(bad);
        bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
        for (const std::size_t index : bad) {
            const PartRange piece = options.pieces->list().bounds(index, options.pieces->size());
            for (int attempt = 1; attempt <= piece_attempts; ++attempt) {
                logger()->info(
                    "piece {} of {} (bytes {}-{}) does not match its hash; fetching it again from {} ({}/{})", index,
                    url, piece.start, piece.end,
                    options.sources ? options.sources->describe(options.sources->pick()) : describe_source(url),
                    attempt, piece_attempts);
                PieceHasher again(options.pieces, piece.start);
                if (auto fetched =
                        fetch_span(client, url, headers, *file, report, piece.start, piece.end, options, &again);
                    !fetched) {
                    return fetched;
                }
                if (options.pieces->verified_from(piece.start, piece.end) > piece.end) {
                    logger()->info("piece {} of {} verified", index, url);
                    break;
                }
            }
        }
        report.verified();
    }
    logger()->debug("end download {} part: {}-{}", url, start, end);
    return {};
}

} // namespace download
