#include "download/download.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/task.hpp"
#include "support/url.hpp"

namespace download {

namespace {

constexpr int max_attempts = 3;
constexpr std::size_t part_channel_capacity = 100;
constexpr std::uint64_t unknown_end = std::numeric_limits<std::uint64_t>::max();

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get("online_installer::download");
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

// GET without Range, reading only the head: the size from Content-Length, -1 for an error status,
// nothing when no response came in three attempts.
std::optional<std::int64_t> request_total_size(const support::http::Client& client, const std::string& url,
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
            return -1;
        }
        return read_content_length(*head);
    }
    return std::nullopt;
}

} // namespace

support::Result<std::string> get_file_name(std::string_view url)
{
    auto parsed = support::Url::parse(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // Serialised segments are ASCII (everything else is percent-encoded), so ASCII lower-casing is
    // the whole of Unicode lower-casing here, and it lower-cases the hex digits of escapes too.
    std::string name = parsed->path_segments().back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return name;
}

support::Result<std::string> download_file(std::string_view name, std::string_view url,
                                           const support::http::Client& client,
                                           const support::http::Headers& headers,
                                           support::Sender<FileProgress> progress,
                                           const std::filesystem::path& directory, const PlanLimits& limits)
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
    const std::filesystem::path target = directory / *file_name;
    logger()->info("start download {} to {:?}", name, target.string());

    // The client takes URLs in their serialised form; the "?t=" of a version may need escaping.
    const std::string url_text = parsed->href();
    const auto total_size = request_total_size(client, url_text, headers);
    if (!total_size || *total_size < 0) {
        return support::fail("download error");
    }

    auto [part_sender, part_receiver] = support::make_channel<std::uint64_t>(part_channel_capacity);
    auto concurrent = support::spawn([client, url_text, headers, target_path = target.string(),
                                      size = static_cast<std::uint64_t>(*total_size),
                                      sender = std::move(part_sender), limits]() mutable {
        return download_file_concurrent(std::move(client), std::move(url_text), std::move(headers),
                                        std::move(target_path), size, std::move(sender), limits);
    });

    std::uint64_t written = 0;
    while (const auto length = part_receiver.receive()) {
        written += *length;
        if (auto sent = progress.send({std::string(name), written}); !sent) {
            return std::unexpected(sent.error());
        }
    }

    // Only a crashed task counts; what download_file_concurrent returned is judged by the file.
    if (auto finished = concurrent.join(); !finished) {
        return std::unexpected(finished.error());
    }
    std::error_code error;
    if (!std::filesystem::exists(target, error)) {
        return support::fail("download error");
    }
    return target.string();
}

support::Result<void> download_file_concurrent(support::http::Client client, std::string url,
                                               support::http::Headers headers, std::string target_path,
                                               std::uint64_t total_size, support::Sender<std::uint64_t> progress,
                                               const PlanLimits& limits)
{
    const PartPlan plan = plan_parts(total_size, limits);
    logger()->debug("{} total_size is: {}, parts is: {}, part_size is: {}", url, total_size, plan.count,
                    plan.part_size);
    auto file = TargetFile::create(target_path);
    if (!file) {
        return std::unexpected(file.error());
    }

    std::vector<support::Task<support::Result<void>>> parts;
    for (const PartRange& range : part_ranges(total_size, plan)) {
        parts.push_back(support::spawn([client, url, headers, file = *file, progress, range]() mutable {
            return download_part(std::move(client), std::move(url), std::move(headers), std::move(file),
                                 std::move(progress), range.start, range.end);
        }));
    }
    for (auto& part : parts) {
        // A part's own error leaves a short range for the digest check; a crashed part ends the wait,
        // and the parts not yet awaited run on detached.
        if (auto finished = part.join(); !finished) {
            return std::unexpected(finished.error());
        }
    }
    return {};
}

support::Result<void> download_part(support::http::Client client, std::string url, support::http::Headers headers,
                                    std::shared_ptr<TargetFile> file, support::Sender<std::uint64_t> progress,
                                    std::uint64_t start, std::uint64_t end)
{
    logger()->debug("start download {} part: {} {}", url, start, end);
    std::uint64_t offset = start;
    // The last byte this part may write. A server that ignores Range sends the whole file, which
    // only the part at byte 0 takes, up to that response's length.
    std::uint64_t last = end;
    std::uint32_t retries = 0;

    while (retries < max_attempts && offset <= last) {
        // Servers refuse an end past their largest offset, so an unknown end asks for "the rest".
        const std::string range = last == 0 || last == unknown_end ? fmt::format("bytes={}-", offset)
                                                                   : fmt::format("bytes={}-{}", offset, last);
        support::http::Request request{url, {{"Range", range}}};
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());

        std::optional<std::string> refusal;  // a response that is not the range asked for
        bool not_ours = false;               // the whole file came, and a part at byte 0 takes it
        std::uint64_t skip = 0;              // leading body bytes that are already on disk
        std::optional<support::Error> failure;

        const auto on_head = [&](const support::http::ResponseHead& head) {
            if (head.status == 206) {
                const auto first = content_range_start(head);
                if (first == offset) {
                    return true;
                }
                refusal = fmt::format("unexpected Content-Range \"{}\" for {}", head.header("Content-Range").value_or(""),
                                      range);
                return false;
            }
            if (head.status == 200) {
                if (start != 0) {
                    not_ours = true;
                    return false;
                }
                const std::int64_t length = read_content_length(head);
                last = length > 0 ? static_cast<std::uint64_t>(length) - 1 : unknown_end;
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
            offset += chunk.size();
            if (auto sent = progress.send(chunk.size()); !sent) {
                failure = sent.error();
                return false;
            }
            return !overflows;
        };

        const auto answer = client.send(request, on_head, on_chunk);
        if (failure) {
            return std::unexpected(*failure);
        }
        if (not_ours) {
            break;
        }
        if (!answer) {
            ++retries;
            if (answer.error().kind == support::http::ErrorKind::stream) {
                logger()->info("part retries {}, offset {}, download error: {}", retries, offset, answer.error());
            }
            continue;
        }
        if (refusal) {
            ++retries;
            logger()->info("part retries {}, offset {}, download error: {}", retries, offset, *refusal);
            continue;
        }
        break;
    }
    logger()->debug("end download {} part: {}-{}", url, start, end);
    return {};
}

} // namespace download
