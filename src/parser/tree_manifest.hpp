// The tree manifest of a release's bundle: every path of `<name>.app` with its type, mode, size,
// content hash and link target, and where the compressed objects lie, one per distinct content.
// A differential installation rebuilds the bundle from it and the installed one. Pure; any thread;
// a document that breaks the rules gives an Error naming what was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace parser {

struct TreeEntry {
    enum class Type { Directory, File, Symlink };

    std::string path; // relative to the bundle, "/"-separated, never "." or ".." or empty segments
    Type type = Type::File;
    std::uint32_t mode = 0;   // permission bits, 07777 at most
    std::uint64_t size = 0;   // files: the content's bytes
    std::string sha256;       // files: of the content, 64 lower-case hexadecimal digits
    std::uint64_t stored = 0; // files: the bytes of its compressed object
    std::string target;       // symlinks: what the link holds

    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct TreeManifest {
    // Where the objects lie, relative to the manifest's URL; each is named `<sha256>.zst`.
    std::string objects;
    // Parents before their children: every entry's parent is the bundle or a directory before it.
    std::vector<TreeEntry> entries;

    friend bool operator==(const TreeManifest&, const TreeManifest&) = default;
};

// Reads a manifest and checks it: known types, safe relative paths listed once each, parents that
// are listed directories, modes, hashes, and link targets that stay inside the bundle.
[[nodiscard]] support::Result<TreeManifest> parse_tree_manifest(std::string_view text);

// The manifest as JSON text, as parse_tree_manifest reads it.
[[nodiscard]] std::string write_tree_manifest(const TreeManifest& manifest);

} // namespace parser
