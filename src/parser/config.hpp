// The feed document: what a "latest-mac.yml" holds, and reading its text into a Config.
// Pure and thread-safe; a document that breaks the rules gives an Error naming what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace parser {

struct FileEntry {
    std::string url;
    std::string sha512;
    std::uint64_t size = 0;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Component {
    std::string role;
    std::string version;
    std::string url;
    std::string md5;
    std::uint64_t size = 0;

    friend bool operator==(const Component&, const Component&) = default;
};

struct Config {
    std::string version;
    std::vector<FileEntry> files;
    std::vector<Component> componments;

    friend bool operator==(const Config&, const Config&) = default;
};

// Reads exactly one YAML document. Keys are exact, unknown keys are skipped, every known key is
// required; text fields keep the scalar's literal text and sizes are integers that fit 64 bits.
[[nodiscard]] support::Result<Config> parse_config(std::string_view text);

} // namespace parser
