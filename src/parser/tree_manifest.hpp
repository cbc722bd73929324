// The tree manifest of a release's bundle: every path of `<name>.app` with its type, mode, size,
// content hash and link target, and where the compressed objects lie, one per distinct content.
// A differential installation rebuilds the bundle from it and the installed one. Pure; any thread;
// a document that breaks the rules gives an Error naming what was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace parser {

// Where a small object or patch lies inside one of the manifest's packs.
struct PackSlot {
    std::size_t pack = 0; // index into TreeManifest::packs
    std::uint64_t offset = 0;

    friend bool operator==(const PackSlot&, const PackSlot&) = default;
};

// A patch that rebuilds a file's content from an earlier release's content at the same path, named
// `<from>-<sha256>.zst` in the manifest's patches folder.
struct TreePatch {
    std::string from;            // the old content's SHA-256
    std::uint64_t from_size = 0; // its bytes: the reference the patch needs in its window
    std::uint64_t stored = 0;    // the patch's bytes
    std::optional<PackSlot> packed;

    friend bool operator==(const TreePatch&, const TreePatch&) = default;
};

// A file of small objects and patches laid end to end, fetched by ranges of neighbours.
struct TreePack {
    std::string name; // relative to the manifest's URL
    std::uint64_t size = 0;

    friend bool operator==(const TreePack&, const TreePack&) = default;
};

struct TreeEntry {
    enum class Type { Directory, File, Symlink };

    std::string path; // relative to the bundle, "/"-separated, never "." or ".." or empty segments
    Type type = Type::File;
    std::uint32_t mode = 0;         // permission bits, 07777 at most
    std::uint64_t size = 0;         // files: the content's bytes
    std::string sha256;             // files: of the content, 64 lower-case hexadecimal digits
    std::uint64_t stored = 0;       // files: the bytes of its compressed object
    std::string target;             // symlinks: what the link holds
    std::vector<TreePatch> patches; // files: from earlier releases' contents, cheapest need not be first
    std::optional<PackSlot> packed; // files: where the object also lies in a pack

    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct TreeManifest {
    // Where the objects lie, relative to the manifest's URL; each is named `<sha256>.zst`.
    std::string objects;
    // Parents before their children: every entry's parent is the bundle or a directory before it.
    std::vector<TreeEntry> entries;
    // Where the patches lie, relative to the manifest's URL; empty when there are none.
    std::string patches;
    std::vector<TreePack> packs;

    friend bool operator==(const TreeManifest&, const TreeManifest&) = default;
};

// The zstd window (as a power of two) that an object of `size` bytes, or a patch of it against a
// reference of `reference` bytes, is made with, and so the most its decoder has to allow: the
// maker and the installer both derive it from the manifest's sizes, never from the frame.
[[nodiscard]] int window_log_for(std::uint64_t reference, std::uint64_t size);

// Reads a manifest and checks it: known types, safe relative paths listed once each, parents that
// are listed directories, modes, hashes, and link targets that stay inside the bundle.
[[nodiscard]] support::Result<TreeManifest> parse_tree_manifest(std::string_view text);

// The manifest as JSON text, as parse_tree_manifest reads it.
[[nodiscard]] std::string write_tree_manifest(const TreeManifest& manifest);

} // namespace parser
