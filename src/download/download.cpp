#include "download/download.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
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

struct SizeAnswer {
    std::int64_t size = 0;
    std::string validator;
};

// GET without Range, reading only the head: the size from Content-Length, -1 for an error status,
// nothing when no response came in three attempts.
std::optional<SizeAnswer> request_total_size(const support::http::Client& client, const std::string& url,
                                             const support::http::Headers& headers)
{
    const support::http::Request request{url, headers};
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        auto head = client.send(request, [](const support::http::ResponseHead&) { return false; }, {});
        if (!head) {
            logger()->debug("get total size error {}, retries: {}", url, attempt);
            continue;
        }
        if (head->status < 200 || head->status > 299) {
            return SizeAnswer{-1, {}};
        }
        return SizeAnswer{read_content_length(*head), range_validator(*head)};
    }
    return std::nullopt;
}

// Whether a record left by an earlier call describes this very file: same URL, same version on the
// server, same size and so the same ranges, and the partial file still there.
// Another source of the file may have left it: with pieces, whatever it left is checked piece by
// piece as it is read back, so the same size is enough; without, only the same source confirming
// the same version is.
bool resumes(const ResumeState& state, const Sources& sources, std::size_t answering, const SizeAnswer& answer,
             const std::filesystem::path& target, const PlanLimits& limits, std::uint64_t piece_size)
{
    const auto size = static_cast<std::uint64_t>(answer.size);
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

support::Result<std::string> download_file(std::string_view name, std::string_view url,
                                           const support::http::Client& client, const support::http::Headers& headers,
                                           support::Sender<FileProgress> progress,
                                           const std::filesystem::path& directory, const PlanLimits& limits,
                                           const DownloadOptions& options)
{
    PrefixEnd prefix_end(options.prefix);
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
    const std::filesystem::path target = directory / (options.file_name.empty() ? *file_name : options.file_name);
    const std::filesystem::path record_path = resume_state_path(target);
    logger()->info("start download {} to {:?}", name, target.string());

    // The client takes URLs in their serialised form; the "?t=" of a version may need escaping.
    std::vector<std::string> urls{parsed->href()};
    for (const std::string& mirror : options.mirrors) {
        if (auto mirror_url = support::Url::parse(mirror); mirror_url) {
            urls.push_back(mirror_url->href());
        } else {
            logger()->info("mirror {} of {} is not a usable URL: {}", mirror, name, mirror_url.error());
        }
    }
    auto sources = std::make_shared<Sources>(urls);
    // The size from the first source that gives one; the others must give the same.
    std::optional<SizeAnswer> answer;
    std::size_t answering = 0;
    for (; answering < sources->size(); ++answering) {
        answer = request_total_size(client, sources->url(answering), headers);
        if (answer && answer->size >= 0) {
            break;
        }
        if (answering + 1 < sources->size()) {
            logger()->info("{} gives no size for {}; {} takes over", sources->describe(answering), name,
                           sources->describe(answering + 1));
            sources->failed(answering);
        }
    }
    if (!answer || answer->size < 0) {
        return support::fail("download error");
    }
    const std::string url_text = sources->url(answering);
    const auto size = static_cast<std::uint64_t>(answer->size);
    if (options.expected_size > 0 && size > options.expected_size) {
        if (options.size_is_bound) {
            return support::fail("download error: {} is {} bytes, more than the {} the feed gives", url_text, size,
                                 options.expected_size);
        }
        logger()->info("{} is {} bytes, the feed gives {}; its digest decides", url_text, size, options.expected_size);
    }
    // Pieces are checked against the file the server has; a list for another size checks nothing.
    std::shared_ptr<PieceCheck> pieces = options.pieces;
    if (pieces) {
        if (size > 0 && pieces->list().covers(size)) {
            pieces->begin(size);
        } else {
            logger()->info("the feed's {} pieces do not describe {} of {} bytes; its digest alone decides",
                           pieces->list().hashes.size(), name, size);
            pieces->begin(0);
            pieces.reset();
        }
    }
    const std::uint64_t piece_size = pieces ? pieces->list().piece_size : 0;

    // A body never runs past the announced size, or, without one, far past the feed's.
    std::optional<std::uint64_t> file_limit;
    if (size > 0) {
        file_limit = size;
    } else if (options.expected_size > 0) {
        file_limit = options.size_is_bound ? options.expected_size
                                           : options.expected_size + options.expected_size / 8 + unbounded_size_margin;
    }

    // A record is only worth keeping when the server can later confirm its file is the same one.
    const bool resumable = options.resume && size > 0 && !answer->validator.empty();
    std::optional<ResumeState> previous;
    if (options.resume) {
        previous = read_resume_state(record_path);
        if (previous && !(resumable && resumes(*previous, *sources, answering, *answer, target, limits, piece_size))) {
            logger()->info("start over {}: the partial download is not of the server's current file", name);
            previous.reset();
        }
        if (!previous) {
            // Before the truncation, so no record ever claims bytes the file no longer holds.
            remove_resume_state(record_path);
        }
    }

    auto file = previous ? TargetFile::open_existing(target) : TargetFile::create(target);
    if (!file) {
        if (file.error().disk_full()) {
            discard(target, record_path);
            return std::unexpected(file.error());
        }
        logger()->debug("{}", file.error());
        return support::fail("download error");
    }

    PartOptions part_options{.file_limit = file_limit, .prefix = options.prefix, .pieces = pieces};
    if (sources->size() > 1) {
        part_options.sources = sources;
        part_options.validator_source = answering;
    }
    if (previous && previous->url != url_text) {
        logger()->info("resume download {} left by {}, now from {}", name, describe_source(previous->url),
                       sources->describe(answering));
    }
    std::uint64_t written = 0;
    std::vector<RangeState> ranges;
    for (const PartRange& range : part_ranges(size, plan_parts(size, limits, piece_size))) {
        ranges.push_back({range.start, range.end, range.start});
    }
    if (previous) {
        ranges = previous->ranges;
    }
    if (resumable) {
        ResumeState state = previous.value_or(ResumeState{url_text, answer->validator, size, ranges});
        written = state.bytes_on_disk();
        const std::uint64_t interval =
            options.record_interval > 0 ? options.record_interval : std::max(min_record_interval, size / 32);
        // Within one run the ranges may come from different servers behind one name, each with its
        // own validator for the same bytes: only a resume across runs asks for the recorded one.
        if (previous) {
            part_options.validator = previous->validator;
            part_options.validator_source = sources->index_of(previous->url).value_or(answering);
        }
        part_options.resume =
            std::make_shared<ResumeLog>(record_path, std::move(state), *file, interval, options.record_period);
    }
    if (options.prefix) {
        // What an earlier run left is hashed first, while the rest is still on its way; with pieces,
        // once the parts have read it back and checked it.
        std::vector<RangeState> on_disk = ranges;
        if (pieces) {
            for (RangeState& range : on_disk) {
                range.next = range.start;
            }
        }
        options.prefix->begin(target, on_disk);
    }
    if (previous) {
        logger()->info("resume download {} at {} of {} bytes, the server confirms {}", name, written, size,
                       answer->validator);
        if (auto sent = progress.send({std::string(name), written}); !sent) {
            return std::unexpected(sent.error());
        }
    }

    auto [part_sender, part_receiver] = support::make_channel<std::uint64_t>(part_channel_capacity);
    auto concurrent =
        support::spawn([client, url_text, headers, file = *file, size, sender = std::move(part_sender), limits,
                        part_options, resumed = previous ? previous->ranges : std::vector<RangeState>{}]() mutable {
            return download_file_concurrent(std::move(client), std::move(url_text), std::move(headers), std::move(file),
                                            size, std::move(sender), limits, part_options, resumed);
        });

    // Whatever ends this call, it ends after every part: a part left running could write into a
    // file that a later attempt has already verified.
    std::optional<support::Error> stopped;
    while (const auto length = part_receiver.receive()) {
        written += *length;
        if (stopped) {
            continue;
        }
        if (auto sent = progress.send({std::string(name), written}); !sent) {
            stopped = sent.error();
            // The parts stop at their next write instead of running to their end.
            (*file)->refuse(*stopped);
        }
    }

    // Only a crashed task or a refused file counts; the rest is judged by the file.
    const auto finished = concurrent.join();
    if (stopped) {
        if (part_options.resume) {
            part_options.resume->stop();
        }
        return std::unexpected(*stopped);
    }
    if (!finished) {
        return std::unexpected(finished.error());
    }
    // No record may land after the one written or removed below. A complete file needs none, so a
    // sync the record writer has under way is not waited for: the file is wanted now.
    if (const auto& resume = part_options.resume) {
        if (std::ranges::all_of(resume->state().ranges, &RangeState::complete)) {
            resume->abandon();
        } else {
            resume->stop();
        }
    }
    if ((*file)->starting_over()) {
        // The server has another version now: what an earlier run left is of no use, but this is
        // no failure; the whole file is fetched again, as a fresh download.
        discard(target, record_path);
        logger()->info("start over {}: {}", name, (*file)->refusal()->message());
        if (options.prefix) {
            options.prefix->stray();
        }
        DownloadOptions fresh = options;
        fresh.prefix = nullptr;
        auto again = download_file(name, url, client, headers, progress, directory, limits, fresh);
        if (again) {
            prefix_end.usable();
        }
        return again;
    }
    if (const auto refused = (*file)->refusal()) {
        discard(target, record_path);
        return std::unexpected(*refused);
    }
    if (const auto& resume = part_options.resume) {
        const ResumeState state = resume->state();
        if (std::ranges::all_of(state.ranges, &RangeState::complete)) {
            remove_resume_state(record_path);
        } else if (auto recorded = resume->checkpoint(); !recorded && recorded.error().disk_full()) {
            discard(target, record_path);
            return std::unexpected(recorded.error());
        }
    }
    std::error_code error;
    if (!std::filesystem::exists(target, error)) {
        return support::fail("download error");
    }
    prefix_end.usable();
    return target.string();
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

// Bytes start..end of a part, with three attempts: what download_part does for its range, and again
// for each piece of it found wrong. Every byte written goes to `hasher` too, when there is one.
support::Result<void> fetch_span(const support::http::Client& client, const std::string& url,
                                 const support::http::Headers& headers, TargetFile* file, PartReport& report,
                                 std::uint64_t start, std::uint64_t end, const PartOptions& options,
                                 PieceHasher* hasher)
{
    const std::uint64_t limit = options.file_limit.value_or(0);
    std::uint64_t offset = start;
    // The last byte this part may write. A server that ignores Range sends the whole file, which
    // only the part at byte 0 takes, up to that response's length.
    std::uint64_t last = limit > 0 ? std::min(end, limit - 1) : end;
    std::uint32_t retries = 0;
    Sources* sources = options.sources.get();
    // Each source gets the attempts one alone would get.
    const std::uint32_t attempts = max_attempts * static_cast<std::uint32_t>(sources ? sources->size() : 1);

    while (retries < attempts && offset <= last) {
        const std::size_t source = sources ? sources->pick() : 0;
        const std::string& source_url = sources ? sources->url(source) : url;
        // Servers refuse an end past their largest offset, so an unknown end asks for "the rest".
        const std::string range = last == 0 || last == unknown_end ? fmt::format("bytes={}-", offset)
                                                                   : fmt::format("bytes={}-{}", offset, last);
        support::http::Request request{
            .url = source_url, .headers = {{"Range", range}}, .receive_buffer = part_receive_buffer};
        if (sources) {
            request.read_timeout = stall_period;
        }
        if (!options.validator.empty() && (!sources || source == options.validator_source)) {
            request.headers.push_back({"If-Range", options.validator});
        }
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());

        std::optional<std::string> refusal; // a response that is not the range asked for
        bool not_ours = false;              // the whole file came, and a part at byte 0 takes it
        bool partial = false;               // a 206 for the range from offset
        std::uint64_t skip = 0;             // leading body bytes that are already on disk
        std::optional<support::Error> failure;
        bool spoilt = false;
        const std::uint64_t attempt_start = offset;
        const auto attempt_began = std::chrono::steady_clock::now();

        const auto on_head = [&](const support::http::ResponseHead& head) {
            // With somewhere else to turn, a page where the file should be is a failing source.
            if (sources && (head.status == 200 || head.status == 206) &&
                head.header("Content-Type").value_or("").starts_with("text/html")) {
                refusal = fmt::format("an HTML page for {}", range);
                return false;
            }
            if (head.status == 206) {
                const auto first = content_range_start(head);
                if (sources && limit > 0 && content_range_total(head) != limit) {
                    refusal =
                        fmt::format("another size than {} in \"{}\"", limit, head.header("Content-Range").value_or(""));
                    return false;
                }
                if (first == offset) {
                    partial = true;
                    return true;
                }
                refusal = fmt::format("unexpected Content-Range \"{}\" for {}",
                                      head.header("Content-Range").value_or(""), range);
                return false;
            }
            if (head.status == 200) {
                // If-Range answered with the whole file: what is on disk is of another version.
                if (!options.validator.empty() && (!sources || source == options.validator_source) &&
                    range_validator(head) != options.validator) {
                    file->start_over(support::Error(fmt::format("{} changed on the server since the last run", url)));
                    failure = file->refusal();
                    return false;
                }
                if (start != 0) {
                    not_ours = true;
                    return false;
                }
                const std::int64_t length = read_content_length(head);
                last = length > 0 ? static_cast<std::uint64_t>(length) - 1 : unknown_end;
                if (limit > 0) {
                    last = std::min(last, limit - 1);
                }
                skip = offset;
                return true;
            }
            refusal = fmt::format("unexpected status {} for {}", head.status, range);
            return false;
        };
        const auto on_chunk = [&](std::string_view chunk) {
            const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, chunk.size()));
            skip -= skipped;
            chunk.remove_prefix(skipped);
            if (chunk.empty()) {
                return true;
            }
            // More than the file holds is a server that lies about it: nothing of it is kept.
            if (limit > 0 && chunk.size() > limit - std::min(offset, limit)) {
                file->refuse(
                    support::Error(fmt::format("download error: {} sends more than its {} bytes", url, limit)));
                failure = file->refusal();
                return false;
            }
            // Never past the range: what a server sends beyond it belongs to another part.
            const std::uint64_t room = last - offset + 1;
            const bool overflows = room != 0 && chunk.size() > room;
            if (overflows) {
                chunk = chunk.substr(0, static_cast<std::size_t>(room));
            }
            if (auto written = file->write_at(offset, chunk); !written) {
                failure = written.error();
                return false;
            }
            if (hasher) {
                const std::size_t bad_before = hasher->bad_count();
                hasher->add(offset, chunk);
                // A source that sends a wrong piece is not asked again while another is in good standing.
                if (sources && hasher->bad_count() > bad_before && !spoilt) {
                    spoilt = true;
                    sources->failed(source);
                }
            }
            offset += chunk.size();
            if (auto reported = report.written(chunk.size(), offset); !reported) {
                failure = reported.error();
                return false;
            }
            return !overflows;
        };

        const auto answer = client.send(request, on_head, on_chunk);
        // Why this source failed the attempt, if it did; a later attempt turns to another.
        const auto leave_source = [&](std::string_view why) {
            if (!sources) {
                return;
            }
            sources->failed(source);
            logger()->info("bytes {}-{} of {}: {} failed ({}); {} takes over", offset, last, name_of(url),
                           sources->describe(source), why, sources->describe(sources->pick()));
        };
        if (sources && offset > attempt_start) {
            sources->delivered(source, offset - attempt_start, std::chrono::steady_clock::now() - attempt_began);
        }
        // What this attempt wrote is told before anything else happens to the part.
        if (auto reported = report.flush(); !reported && !failure) {
            failure = reported.error();
        }
        if (failure) {
            if (failure->disk_full()) {
                file->refuse(*failure);
            }
            return std::unexpected(*failure);
        }
        if (not_ours) {
            // A source that ignores Range serves only the part at byte 0; another may serve this one.
            if (sources) {
                ++retries;
                leave_source("the whole file for a range");
                continue;
            }
            break;
        }
        if (!answer) {
            ++retries;
            if (answer.error().kind == support::http::ErrorKind::stream) {
                logger()->info("part retries {}, offset {}, download error: {}", retries, offset, answer.error());
            }
            leave_source(answer.error().message);
            continue;
        }
        if (refusal) {
            ++retries;
            logger()->info("part retries {}, offset {}, download error: {}", retries, offset, *refusal);
            leave_source(*refusal);
            continue;
        }
        // A server may answer a range with fewer bytes than asked; the rest is asked for again.
        if (partial && offset <= last && last != unknown_end) {
            ++retries;
            logger()->info("part retries {}, offset {}, download error: {}", retries, offset,
                           fmt::format("the response ended before byte {}", last));
            leave_source("a short answer");
            continue;
        }
        break;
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
            fetch_span(client, url, headers, file.get(), report, start, end, options, hasher ? &*hasher : nullptr);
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
                        fetch_span(client, url, headers, file.get(), report, piece.start, piece.end, options, &again);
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
