// Ranged file download: fetches one file over HTTP(S) into a folder in up to four concurrent byte
// ranges, resumes a range from where its stream broke, and reports a running byte count.
// download_file blocks its caller and spawns a task per range. It fails with "download error" when
// the server gives no usable size or no file came to be, and with "channel closed" when the caller
// stops listening; a range that gives up is not an error here, the caller's digest check is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "download/part_plan.hpp"
#include "download/target_file.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace download {

// (display name, bytes of the file written so far in this call)
using FileProgress = std::pair<std::string, std::uint64_t>;

// The last path segment of the URL as the URL parser serialises it (escapes kept), lower-cased;
// empty when the path ends in "/". Fails when the text is not an http(s) URL.
[[nodiscard]] support::Result<std::string> get_file_name(std::string_view url);

// Downloads `url` to `directory` joined with get_file_name(url) and gives that path. The file is
// created afresh and is complete on disk on return; whether its content is right is the caller's
// check. `headers` go with every request, after Range.
[[nodiscard]] support::Result<std::string> download_file(std::string_view name, std::string_view url,
                                                         const support::http::Client& client,
                                                         const support::http::Headers& headers,
                                                         support::Sender<FileProgress> progress,
                                                         const std::filesystem::path& directory,
                                                         const PlanLimits& limits = {});

// Creates the target file, splits `total_size` into ranges, runs one download_part task per range
// and waits for them. Fails with the file's creation error or a range task's failure.
[[nodiscard]] support::Result<void> download_file_concurrent(support::http::Client client, std::string url,
                                                             support::http::Headers headers,
                                                             std::string target_path, std::uint64_t total_size,
                                                             support::Sender<std::uint64_t> progress,
                                                             const PlanLimits& limits = {});

// Fetches bytes start..end (inclusive; an end of 0 or 2^64 - 1 asks for the rest of the file) into
// `file` at their own offsets, sending each written length on `progress`. Three attempts in all;
// a broken stream resumes from the next missing byte. Only the range asked for is ever written.
// Fails only when the file cannot be written or nobody listens to `progress` any more.
[[nodiscard]] support::Result<void> download_part(support::http::Client client, std::string url,
                                                  support::http::Headers headers,
                                                  std::shared_ptr<TargetFile> file,
                                                  support::Sender<std::uint64_t> progress, std::uint64_t start,
                                                  std::uint64_t end);

} // namespace download
