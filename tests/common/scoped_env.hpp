// Environment variables changed for the length of a scope: each one named gets back, when the
// object goes, the value it had before its first change here. Header-only; tests change the
// environment only while no other thread of theirs reads it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_env {

class ScopedEnv {
public:
    ScopedEnv() = default;
    // Sets `name` to `value`, or removes it when there is none.
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
            put(saved->first, saved->second);
        }
    }

    void set(const std::string& name, const std::optional<std::string>& value)
    {
        const bool seen = std::ranges::any_of(saved_, [&](const auto& saved) { return saved.first == name; });
        if (!seen) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        put(name, value);
    }
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    static void put(const std::string& name, const std::optional<std::string>& value)
    {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy variables that libcurl and the installer read, in both cases.
inline constexpr const char* proxy_variables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                  "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

} // namespace test_env
