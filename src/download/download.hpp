// Ranged file download: fetches one file over HTTP(S) into a folder in up to four concurrent byte
// ranges, resumes a range from where its stream broke, and reports a running byte count.
// download_file blocks its caller and spawns a task per range. It fails with "download error" when
// the server gives no usable size or no file came to be, with "channel closed" when the caller
// stops listening, and with the refusal when the disk is full or the server sends more than the
// file holds; a range that gives up is not an error here, the caller's digest check is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/part_plan.hpp"
#include "download/pieces.hpp"
#include "download/resume_state.hpp"
#include "download/sources.hpp"
#include "download/target_file.hpp"
#include "download/written_prefix.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace download {

// (display name, bytes of the file written so far in this call)
using FileProgress = std::pair<std::string, std::uint64_t>;

// The least a range's source must send: one that drips fails the attempt as a stall does, so the
// range moves to the next source or attempt instead of being held for ever.
inline constexpr support::http::MinimumRate range_minimum_rate{1024, std::chrono::seconds(15)};

// What a caller may add to a plain download; the defaults give one.
struct DownloadOptions {
    // The name in the folder; empty: get_file_name(url).
    std::string file_name;
    // The size the feed gives; 0: none. A feed's size may be off while its digest is right: a
    // server announcing more is taken at its word (the digest decides), and without an announced
    // size the body may run a little past it.
    std::uint64_t expected_size = 0;
    // The feed's size is authenticated (a signed release): a server announcing or sending more is
    // refused.
    bool size_is_bound = false;
    // Keeps a record beside the file (see resume_state.hpp) and picks up the one an earlier call
    // left, when the server's validator shows the file is unchanged; only such a resumed download's
    // ranges carry If-Range, and a server that no longer has that version starts it over.
    bool resume = false;
    // Bytes between two records; 0: a 32nd of the file, at least 1 MiB, so the syncs stay few.
    std::uint64_t record_interval = 0;
    // The least time between two records: a fast download syncs once a period rather than once an
    // interval, whose every sync would hold a part up; a crash costs at most a period's bytes.
    std::chrono::milliseconds record_period{1000};
    // Told how far the file is written without a gap while the parts run, and when they are done,
    // so its digest can be taken as it arrives. Ended on every return. With pieces, only verified
    // pieces count as written.
    std::shared_ptr<WrittenPrefix> prefix;
    // The file's piece hashes: ranges are planned on whole pieces, each piece is checked as its
    // bytes arrive (or, resumed, as they are read back) and fetched again alone when it is wrong.
    // Ignored, with a log line, when they do not describe a file of the server's size; the caller
    // asks it afterwards whether every piece verified.
    std::shared_ptr<PieceCheck> pieces;
    // Other URLs of the same bytes, tried in order when the URL fails: for the size, and for any
    // range whose source answers an error, a page, a broken or stalled body, or a wrong piece.
    std::vector<std::string> mirrors;
    // The least each range's source must send (tests shorten it).
    support::http::MinimumRate minimum_rate = range_minimum_rate;
};

// How long a range waits for a silent source when it has another to turn to.
inline constexpr std::chrono::milliseconds stall_period{5000};

// What one part also needs when its download is bounded or resumable; the default is a plain part.
struct PartOptions {
    // No byte at or past this offset is ever written; a server that sends one refuses the file.
    std::optional<std::uint64_t> file_limit;
    // Sent as If-Range; a whole-file answer with another validator means the file changed.
    std::string validator;
    std::shared_ptr<ResumeLog> resume;
    std::shared_ptr<WrittenPrefix> prefix;
    std::size_t index = 0; // this part's range in `resume` and `prefix`
    // With pieces, the bytes from `range_start` (a piece boundary) up to the part's start are on
    // disk already and are read back and checked first.
    std::shared_ptr<PieceCheck> pieces;
    std::uint64_t range_start = 0;
    // Where the bytes may come from; absent: the part's URL alone. `validator` is only sent to the
    // source at `validator_source`, the one that gave it.
    std::shared_ptr<Sources> sources;
    std::size_t validator_source = 0;
    support::http::MinimumRate minimum_rate = range_minimum_rate;
};

// The last path segment of the URL as the URL parser serialises it (escapes kept), lower-cased;
// empty when the path ends in "/". Fails when the text is not an http(s) URL.
[[nodiscard]] support::Result<std::string> get_file_name(std::string_view url);

// Downloads `url` to `directory` joined with get_file_name(url) (or the options' name) and gives
// that path. The file is created afresh, unless the options resume it, and is complete on disk on
// return; whether its content is right is the caller's check. `headers` go with every request,
// after Range. A refused file (full disk, too many bytes, changed on the server) is removed.
[[nodiscard]] support::Result<std::string> download_file(
    std::string_view name, std::string_view url, const support::http::Client& client,
    const support::http::Headers& headers, support::Sender<FileProgress> progress,
    const std::filesystem::path& directory, const PlanLimits& limits = {}, const DownloadOptions& options = {});

// Splits `total_size` into ranges, runs one download_part task per range into `file` and waits for
// them. `resumed`, when given, holds the plan's ranges with what is already on disk; complete ones
// are not fetched again. Fails with the file's refusal or a range task's failure.
[[nodiscard]] support::Result<void> download_file_concurrent(
    support::http::Client client, std::string url, support::http::Headers headers, std::shared_ptr<TargetFile> file,
    std::uint64_t total_size, support::Sender<std::uint64_t> progress, const PlanLimits& limits = {},
    const PartOptions& options = {}, const std::vector<RangeState>& resumed = {});

// Fetches bytes start..end (inclusive; an end of 0 or 2^64 - 1 asks for the rest of the file) into
// `file` at their own offsets, sending the written lengths on `progress` per MiB or tenth of a
// second, and at the end of each attempt. Three attempts in all;
// a broken stream, or a range answered with fewer bytes than asked, resumes from the next missing
// byte. Only the range asked for is ever written. With pieces, each piece found wrong is then
// fetched again by itself, three times at most. Fails only when the file cannot be written or
// was refused, or nobody listens to `progress` any more.
[[nodiscard]] support::Result<void> download_part(support::http::Client client, std::string url,
                                                  support::http::Headers headers, std::shared_ptr<TargetFile> file,
                                                  support::Sender<std::uint64_t> progress, std::uint64_t start,
                                                  std::uint64_t end, const PartOptions& options = {});

} // namespace download
