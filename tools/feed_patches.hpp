// What installer-feed makes for updates beside the tree: objects at a high level with a long window,
// patches from earlier releases' contents at the same paths, and packs of the small ones. Blocking,
// for the maker's tool only; a failure names the file it could not read or write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <zstd.h>

#include "parser/tree_manifest.hpp"
#include "support/error.hpp"

namespace publish {

// Smaller objects and patches go into packs as well, so an update of many small files costs few requests.
inline constexpr std::uint64_t packed_below = 64 * 1024;

// An earlier release's bundle, unpacked into a temporary folder (removed with this) or given as a
// folder holding `<name>.app` or being it.
class EarlierRelease {
public:
    [[nodiscard]] static support::Result<EarlierRelease> open(const std::filesystem::path& archive_or_folder);
    EarlierRelease(EarlierRelease&&) noexcept;
    EarlierRelease& operator=(EarlierRelease&&) = delete;
    ~EarlierRelease();

    [[nodiscard]] const std::filesystem::path& bundle() const { return bundle_; }

private:
    EarlierRelease(std::filesystem::path temporary, std::filesystem::path bundle)
        : temporary_(std::move(temporary)), bundle_(std::move(bundle))
    {
    }
    std::filesystem::path temporary_; // empty when the maker gave a folder
    std::filesystem::path bundle_;
};

// Sets an object's compression: a high level, and a window the size of the file (made once, read
// by every user), which the installer allows from the manifest's size alone.
void set_object_parameters(ZSTD_CCtx* compressor, std::uint64_t size);

// For every file of the manifest whose path holds other content in an earlier release, writes
// `<patches>/<old-sha256>-<new-sha256>.zst` (once per old content) and lists it on the entry;
// a patch not smaller than the file's object is not kept.
[[nodiscard]] support::Result<void> add_patches(parser::TreeManifest& manifest, const std::filesystem::path& bundle,
                                                const std::vector<EarlierRelease>& earlier,
                                                const std::filesystem::path& patches);

// Lays every object and patch smaller than `packed_below` end to end into packs under
// `folder`/`name` (the manifest's relative name for it) and lists where each lies.
[[nodiscard]] support::Result<void> add_packs(parser::TreeManifest& manifest, const std::filesystem::path& base,
                                              const std::string& name);

} // namespace publish
