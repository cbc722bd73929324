/*
 * Turns the command-line arguments and the user's home folder into a configured process-wide log.
 * setup_logging works out the path and the debug flag, then setup_logging_to prepares the folder
 * and the file and hands the finished sinks to support::log::configure. That hand-over is the last
 * step, so a failure on the way returns an error before the logger is configured.
 */
#include "main/log_setup.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "main/identity.hpp"
#include "support/env.hpp"
#include "support/file_descriptor.hpp"
#include "support/log.hpp"

namespace installer {

namespace fs = std::filesystem;

// Matches a whole argument at any position: "--debug" counts, "--debug=1" does not.
bool debug_requested(std::span<const std::string> arguments)
{
    return std::ranges::find(arguments, "--debug") != arguments.end();
}

// Only builds the path; setup_logging_to makes the folder.
support::Result<fs::path> log_file_path()
{
    const auto home = support::env::non_empty("HOME");
    if (!home) {
        return support::fail("could not determine the home folder for the log file: HOME is not set");
    }
    return fs::path(*home) / "Library" / "Logs" / std::string(identity::identifier) /
           (std::string(identity::product_name) + ".log");
}

support::Result<void> setup_logging_to(const fs::path& file, bool debug, bool to_stdout)
{
    std::error_code error;
    // Gives no error when the folder is already there, so first and later runs take the same path.
    fs::create_directories(file.parent_path(), error);
    if (error) {
        return support::fail("could not create the log folder {}: {}", file.parent_path().string(), error.message());
    }
    // The log holds addresses, paths and what went wrong: the user's alone, as older runs' files too.
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
        return support::fail("could not make the log folder {} private: {}", file.parent_path().string(),
                             error.message());
    }
    // The size is checked only here; one run may grow the file past the limit.
    const auto size = fs::file_size(file, error);
    // An error from file_size is passed over, since on a first run there is no file to measure. A
    // file of exactly 40000 bytes stays; one of 40001 is removed.
    if (!error && size > log_size_limit) {
        fs::remove(file, error);
        if (error) {
            return support::fail("could not remove the oversized log file {}: {}", file.string(), error.message());
        }
    }
    {
        // Creating the file here gives it mode 0600 from the start. That mode applies only to a
        // new file, so fchmod narrows one left by an earlier run. O_NOFOLLOW refuses a symbolic
        // link in the file's place. The descriptor closes at the end of this block, before spdlog
        // opens the file by name.
        const support::FileDescriptor created(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!created.valid() || ::fchmod(created.get(), 0600) != 0) {
            return support::fail("could not open the log file {}: {}", file.string(),
                                 std::system_category().message(errno));
        }
    }
    spdlog::sink_ptr file_sink;
    try {
        // spdlog opens the file without close-on-exec; set it before any child can be started.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
            ::fcntl(::fileno(stream), F_SETFD, ::fcntl(::fileno(stream), F_GETFD) | FD_CLOEXEC);
        };
        // The false means append: earlier runs' lines are kept. The constructor throws when it
        // cannot open the file, which the catch turns into a Result.
        file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false, handlers);
    } catch (const spdlog::spdlog_ex& exception) {
        return support::fail("could not open the log file {}: {}", file.string(), exception.what());
    }
    std::vector<spdlog::sink_ptr> sinks{file_sink};
    if (to_stdout) {
        sinks.insert(sinks.begin(), std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    support::log::configure(std::move(sinks), debug ? spdlog::level::debug : spdlog::level::info);
    return {};
}

support::Result<fs::path> setup_logging(std::span<const std::string> arguments, bool to_stdout)
{
    auto file = log_file_path();
    if (!file) {
        return file;
    }
    if (auto configured = setup_logging_to(*file, debug_requested(arguments), to_stdout); !configured) {
        // Rewrapped because the two Results carry different value types.
        return std::unexpected(configured.error());
    }
    return file;
}

} // namespace installer
