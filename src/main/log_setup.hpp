// The installer's log: one file per user under ~/Library/Logs/<identifier>, deleted at start when
// it has grown past 40000 bytes, plus standard output. Called once, on the main thread, before
// any window exists; fails when the folder cannot be determined, created or opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "support/error.hpp"

namespace installer {

inline constexpr std::uintmax_t log_size_limit = 40000;

[[nodiscard]] bool debug_requested(std::span<const std::string> arguments);

// $HOME/Library/Logs/<identifier>/<product name>.log
[[nodiscard]] support::Result<std::filesystem::path> log_file_path();

// Sets up the process-wide log from the command-line arguments, into the file and, unless a silent
// run keeps standard output for its result, standard output; gives the log file's path.
[[nodiscard]] support::Result<std::filesystem::path> setup_logging(std::span<const std::string> arguments,
                                                                   bool to_stdout = true);

// The same, with the file given: what the entry point uses once the path is known.
[[nodiscard]] support::Result<void> setup_logging_to(const std::filesystem::path& file, bool debug,
                                                     bool to_stdout = true);

} // namespace installer
