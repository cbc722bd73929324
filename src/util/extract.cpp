/*
 * Unpacks an archive by running an outside 7z program and turning the way it ended into a result.
 * A call checks the file's signature, finds the program, builds the command and runs it; the exit
 * code, the signal and the printed text then decide which error is returned. The first step that
 * fails ends the chain. The functions share no state, so a caller can also enter at a later step,
 * for instance with a program path of its own.
 */
#include "util/extract.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/file_descriptor.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/side_executable.hpp"
#include "util/log_target.hpp"

namespace util {
namespace {

using Signature = std::array<unsigned char, 4>;
constexpr Signature seven_zip_signature{0x37, 0x7A, 0xBC, 0xAF};
constexpr Signature zip_signature{0x50, 0x4B, 0x03, 0x04};

std::string os_text(int error)
{
    return std::system_category().message(error);
}

// Returns a signature only when all four bytes were read. An empty or shorter file is a failure,
// so the caller does not compare a partly filled array.
support::Result<Signature> read_signature(const std::filesystem::path& archive)
{
    const support::FileDescriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return support::fail(os_text(errno));
    }
    Signature signature{};
    std::size_t filled = 0;
    while (filled < signature.size()) {
        // read may deliver fewer bytes than asked, so each pass asks for the rest behind what is
        // already there.
        const ssize_t count = ::read(file.get(), signature.data() + filled, signature.size() - filled);
        if (count < 0) {
            // A signal arrived before any byte did; nothing was lost and the same request is
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            return support::fail(os_text(errno));
        }
        // Zero means the end of the file: one of 3 bytes fills 3, then lands here.
        if (count == 0) {
            return support::fail("failed to fill whole buffer");
        }
        filled += static_cast<std::size_t>(count);
    }
    return signature;
}

} // namespace

// The content alone decides; the file name's extension plays no part.
support::Result<void> extract_with_progress(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination)
{
    const auto signature = read_signature(archive);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // 7z reads both formats; everything else stays untouched.
    if (*signature != seven_zip_signature && *signature != zip_signature) {
        return support::fail("Unknown file format.");
    }
    return extract_7z_with_progress(archive, destination);
}

support::Result<void> extract_7z_with_progress(const std::filesystem::path& archive,
                                               const std::filesystem::path& destination)
{
    const auto seven_zip = find_seven_zip();
    if (!seven_zip) {
        return support::fail("failed to create `7z` binary command");
    }
    return extract_with_7z_at(*seven_zip, archive, destination);
}

support::Result<void> extract_with_7z_at(const std::filesystem::path& seven_zip, const std::filesystem::path& archive,
                                         const std::filesystem::path& destination)
{
    const auto log = support::log::get(log_target);
    std::error_code error;
    // This overload does not throw: an error while looking gives false, so it is reported like a
    // missing program.
    if (!std::filesystem::exists(seven_zip, error)) {
        return support::fail("failed to create `7z` binary command");
    }
    const auto run = run_seven_zip_extract(seven_zip, seven_zip_extract_command(archive, destination));
    if (!run) {
        // The cause goes to the log only, and the caller gets the short text. A destination folder
        // that could not be created also ends up here.
        log->info("{}", run.error().message());
        return support::fail("exec 7z error");
    }
    log->info("command exit status {}", seven_zip_exit_status(*run));
    switch (judge_seven_zip_run(*run, destination)) {
        case SevenZipEnd::unpacked:
            return {};
        case SevenZipEnd::stopped_by_signal:
            return support::fail("7z was killed by signal {}", run->signal);
        case SevenZipEnd::disk_full:
            return std::unexpected(support::disk_full_error(destination.string()));
        case SevenZipEnd::failed:
            break;
    }
    // Only a run with a nonzero exit code is judged as failed, so the code is present here and the
    // -1 is a mere fallback.
    return support::fail("7z exited with code {}", run->exit_code.value_or(-1));
}

support::Result<std::filesystem::path> find_seven_zip(const std::optional<std::filesystem::path>& chosen)
{
    // Taken as given, without a look at the disk; extract_with_7z_at checks that the program
    // exists.
    if (chosen) {
        return *chosen;
    }
    return support::find_side_executable("7z");
}

SevenZipEnd judge_seven_zip_run(const support::ProcessOutput& run, const std::filesystem::path& destination)
{
    // An empty optional does not equal 0, so a run without an exit code goes on to the next test.
    if (run.exit_code == 0) {
        return SevenZipEnd::unpacked;
    }
    // Tested before the search for a full disk, so a killed run is reported by its signal even if
    // its output mentions missing space.
    if (!run.exit_code) {
        return SevenZipEnd::stopped_by_signal;
    }
    return ran_out_of_space(run, destination) ? SevenZipEnd::disk_full : SevenZipEnd::failed;
}

bool mentions_disk_full(std::string_view text)
{
    // Each code is sought as a number and as the system's own text. The space after the number
    // keeps longer ones out: with ENOSPC as 28, "errno=28 " does not match "errno=280 ".
    for (const int code : {ENOSPC, EDQUOT}) {
        if (text.find(fmt::format("errno={} ", code)) != std::string_view::npos ||
            text.find(std::system_category().message(code)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool ran_out_of_space(const support::ProcessOutput& run, const std::filesystem::path& destination)
{
    if (mentions_disk_full(run.standard_output) || mentions_disk_full(run.standard_error)) {
        return true;
    }
    // When the output says nothing, the disk is asked as it is now, after the run. f_bavail leaves
    // out blocks reserved for root, so it can be 0 while some remain. If statvfs fails, the disk
    // does not count as full.
    struct statvfs volume{};
    return ::statvfs(destination.c_str(), &volume) == 0 && volume.f_bavail == 0;
}

SevenZipExtract seven_zip_extract_command(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination)
{
    // Relative to the caller's folder, not to the destination 7z runs in.
    std::error_code error;
    auto absolute_archive = std::filesystem::absolute(archive, error);
    if (error) {
        absolute_archive = archive;
    }
    // "x" keeps the archive's folder structure, "-y" answers prompts so that 7z does not wait for
    // input, and "-o." writes into the working directory, which is the destination.
    return {{"x", "-y", "-spd", "-o.", "--", absolute_archive.string()}, destination};
}

std::string seven_zip_exit_status(const support::ProcessOutput& run)
{
    return run.exit_code ? fmt::format("Some({})", *run.exit_code) : "None";
}

support::Result<support::ProcessOutput> run_seven_zip_extract(const std::filesystem::path& seven_zip,
                                                              const SevenZipExtract& command)
{
    std::error_code error;
    // The process is started inside this folder, so it has to exist beforehand. One that is
    // already there sets no error.
    std::filesystem::create_directories(command.working_directory, error);
    if (error) {
        return support::fail("cannot create {}: {}", command.working_directory.string(), error.message());
    }
    support::ProcessOptions options;
    options.working_directory = command.working_directory;
    return support::run_process(seven_zip.string(), command.arguments, options);
}

} // namespace util
