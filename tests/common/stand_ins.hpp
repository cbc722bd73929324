// The stand-in programs of tests/fixtures/bin (pkexec, xdg-open, open, osascript, and 7z variants
// that fail), for the paths a test machine never takes. Each one that records appends its
// arguments, one per line, to "<program>" in the folder named by STAND_IN_RECORDS. Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "common/scoped_env.hpp"

namespace test_programs {

inline const std::filesystem::path stand_ins = std::filesystem::path(TEST_FIXTURES_DIR) / "bin";

// The current PATH with the stand-ins in front.
[[nodiscard]] inline std::string path_with_stand_ins()
{
    const char* path = std::getenv("PATH");
    return stand_ins.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// For a scope: the stand-ins first on PATH, recording into `records`; record(program) is the file
// a program's arguments go to, absent until it runs.
class StandIns {
public:
    explicit StandIns(std::filesystem::path records) : records_(std::move(records))
    {
        std::filesystem::create_directories(records_);
        environment_.set("PATH", path_with_stand_ins());
        environment_.set("STAND_IN_RECORDS", records_.string());
    }

    [[nodiscard]] std::filesystem::path record(const std::string& program) const { return records_ / program; }

private:
    std::filesystem::path records_;
    test_env::ScopedEnv environment_;
};

} // namespace test_programs
