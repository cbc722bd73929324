// Helpers for the util tests: a fresh temporary folder removed afterwards, an environment variable
// changed for the length of a scope, whole-file reads and writes, and the stand-in programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace util_test {

namespace fs = std::filesystem;

// Stand-ins for osascript, pkexec, xdg-open and open, put first on PATH by the tests that need them.
inline const fs::path stand_ins = fs::path(TEST_FIXTURES_DIR) / "util" / "bin";

class Sandbox {
public:
    Sandbox()
    {
        std::string pattern = (fs::temp_directory_path() / "util_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root_ = pattern;
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] const fs::path& root() const { return root_; }
    [[nodiscard]] fs::path operator/(const fs::path& relative) const { return root_ / relative; }

private:
    fs::path root_;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        set(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value)
    {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

// The current PATH with the stand-ins in front.
inline std::string path_with_stand_ins()
{
    const char* path = std::getenv("PATH");
    return stand_ins.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

inline void write_file(const fs::path& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

[[nodiscard]] inline std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace util_test
