// Running another program to completion, without a shell, and finding the running executable.
// Any thread; blocks the caller until the child has ended. A program that cannot be started is an
// Error whose message is the operating system's text; what the program does is never an Error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace support {

struct ProcessOutput {
    // Absent when the process was ended by a signal; `signal` then says which.
    std::optional<int> exit_code;
    int signal = 0;
    std::string standard_output;
    std::string standard_error;
};

struct ProcessOptions {
    // Variables set in the child on top of the inherited environment, replacing those of the same
    // name. The program itself is still looked up on the caller's PATH.
    std::vector<std::pair<std::string, std::string>> environment;
    // The folder the child starts in; absent: the caller's. It must exist, or nothing starts.
    std::optional<std::filesystem::path> working_directory;
};

// Starts `program` (a path when it contains a slash, else looked up on PATH) with `arguments`,
// standard input from /dev/null, and waits for it while collecting both output streams. The child
// inherits no descriptor but those three, whatever this process or its libraries have open.
[[nodiscard]] Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                                const ProcessOptions& options = {});

// The folder that holds the running executable, with symbolic links resolved.
[[nodiscard]] Result<std::filesystem::path> executable_dir();

} // namespace support
