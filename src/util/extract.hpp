// Unpacking 7z and ZIP archives with the 7z program that sits beside the running executable.
// Any thread; blocks until 7z ends. Fails with a message when the file cannot be read, is neither
// kind of archive, or when 7z is missing, cannot start, or does not end with exit code 0.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace util {

// Looks at the first four bytes and hands 7z and ZIP archives to extract_7z_with_progress;
// anything else is "Unknown file format." and nothing is written.
[[nodiscard]] support::Result<void> extract_with_progress(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination);

// Runs 7z to unpack `archive` into `destination` (see seven_zip_extract_command), overwriting what
// is there; a full disk is the disk-full error. Nothing reports progress while it runs, despite
// the name.
[[nodiscard]] support::Result<void> extract_7z_with_progress(const std::filesystem::path& archive,
                                                             const std::filesystem::path& destination);

// The same with the 7z program given, for one kept elsewhere than beside the executable.
[[nodiscard]] support::Result<void> extract_with_7z_at(const std::filesystem::path& seven_zip,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination);

// The 7z program every unpacking runs: `chosen` when given (a test's stand-in), else the one beside
// the executable. Fails, with the reason, when there is none beside it.
[[nodiscard]] support::Result<std::filesystem::path> find_seven_zip(
    const std::optional<std::filesystem::path>& chosen = std::nullopt);

// How a finished 7z run ended, judged the same way for every archive: only exit code 0 means that
// every file was unpacked; a stopped or failing 7z leaves a partial tree.
enum class SevenZipEnd { unpacked, stopped_by_signal, failed, disk_full };
[[nodiscard]] SevenZipEnd judge_seven_zip_run(const support::ProcessOutput& run,
                                              const std::filesystem::path& destination);

// How 7z is started to unpack one archive: its arguments and the folder it runs in.
struct SevenZipExtract {
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
};

// Unpacks `archive` into `destination`, overwriting what is there. 7z reads `*` in its output
// switch as the archive's name and, without -spd, `*`, `?` and `[` in archive names as wildcards,
// so the destination is given as the working directory and the archive, made absolute, as one
// literal name after "--". Every run of 7z that unpacks something is built here.
[[nodiscard]] SevenZipExtract seven_zip_extract_command(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination);

// Runs `seven_zip` as `command` says, creating the working directory first as 7z would create its
// output folder. Fails only when 7z cannot be started; its exit is data. Every 7z run goes here.
[[nodiscard]] support::Result<support::ProcessOutput> run_seven_zip_extract(const std::filesystem::path& seven_zip,
                                                                            const SevenZipExtract& command);

// Whether a failed 7z run (or a tool of the privileged swap, through `text`) stopped because a disk
// or a quota was full: what it wrote says so, or `destination` has no block left. Every judgement
// of a full disk during unpacking is made here.
[[nodiscard]] bool mentions_disk_full(std::string_view text);
[[nodiscard]] bool ran_out_of_space(const support::ProcessOutput& run, const std::filesystem::path& destination);

// How a 7z run ended, as the log shows it: "Some(<exit code>)", or "None" when a signal stopped it.
[[nodiscard]] std::string seven_zip_exit_status(const support::ProcessOutput& run);

} // namespace util
