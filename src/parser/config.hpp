// The feed document: what a "latest-mac.yml" holds, and reading its text into a Config.
// Pure and thread-safe; a document that breaks the rules gives an Error naming what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace parser {

// The SHA-256 of every `piece_size` bytes of a file, the last piece shorter, as lower-case
// hexadecimal, so a download can check each piece as it arrives. Optional in a feed: older feeds
// have none, and both keys come together or not at all.
struct Pieces {
    std::uint64_t piece_size = 0; // 0: the feed gives no pieces
    std::vector<std::string> sha256;

    [[nodiscard]] bool given() const { return piece_size > 0; }

    friend bool operator==(const Pieces&, const Pieces&) = default;
};

// Where a differential installation finds the bundle's tree manifest (every path of the bundle with
// its content's hash, beside one compressed object per distinct file): its URL, absolute or
// relative like `url`, and the Base64 SHA-512 of its bytes. Optional in a feed: `treeUrl` and
// `treeSha512` come together or not at all.
struct TreeRef {
    std::string url;
    std::string sha512;

    [[nodiscard]] bool given() const { return !url.empty(); }

    friend bool operator==(const TreeRef&, const TreeRef&) = default;
};

struct FileEntry {
    std::string url;
    std::string sha512;
    std::uint64_t size = 0;
    Pieces pieces;
    TreeRef tree;
    // Other URLs of the same bytes, absolute or relative like `url`; optional.
    std::vector<std::string> mirrors;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Component {
    std::string role;
    std::string version;
    std::string url;
    std::string md5;
    std::uint64_t size = 0;
    Pieces pieces;
    // Only the installer entry has one, from the archive's `files` entry.
    TreeRef tree;
    std::vector<std::string> mirrors;

    friend bool operator==(const Component&, const Component&) = default;
};

struct Config {
    std::string version;
    std::vector<FileEntry> files;
    std::vector<Component> componments;
    // What the machine must offer, checked before anything is downloaded; optional, as older feeds
    // have none. The bytes the archive's bundle takes once unpacked (0: not given), the oldest
    // system version it runs on (the LSMinimumSystemVersion convention; empty: any) and the
    // processors it is built for (empty: any).
    std::uint64_t unpacked_size = 0;
    std::string minimum_system_version;
    std::vector<std::string> architectures;

    friend bool operator==(const Config&, const Config&) = default;
};

// Reads exactly one YAML document. Keys are exact, unknown keys are skipped, every known key is
// required but the pieces (`pieceSize` and `pieces`, together) and the archive's tree (`treeUrl`
// and `treeSha512`, together), `mirrors` and the machine's requirements (`unpackedSize`,
// `minimumSystemVersion`, `architectures`); text fields keep the scalar's literal text and sizes are integers
// that fit 64 bits.
[[nodiscard]] support::Result<Config> parse_config(std::string_view text);

} // namespace parser
