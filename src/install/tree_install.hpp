// Differential installation of the bundle: the release's tree rebuilt in a staging folder from the
// installed bundle's own files and the compressed objects of what it lacks, then handed to the same
// all-or-nothing swap as an unpacked archive. The installed bundle is only read. Blocking, on the
// install task; any failure leaves a stage to be discarded, and the caller installs the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "download/download.hpp"
#include "install/bundle_swap.hpp"
#include "install/http_client.hpp"
#include "parser/config.hpp"
#include "parser/tree_manifest.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace installer {

class TreeUpdate {
public:
    // Fetches the manifest that `installer.tree` names and checks it against the feed's digest, then
    // copies into `stage` every file of the release that the bundle at `installed` already holds,
    // each checked against its hash as it is copied. `cache_dir` keeps the manifest and the objects
    // while they arrive.
    [[nodiscard]] static support::Result<TreeUpdate> prepare(const parser::Component& installer,
                                                             const std::filesystem::path& installed, Stage stage,
                                                             const std::filesystem::path& cache_dir,
                                                             bool signed_release, const HttpProfile& http);

    // The compressed bytes of the objects still to download.
    [[nodiscard]] std::uint64_t download_size() const { return download_size_; }

    // Downloads the missing objects (four at a time, each resumable), writes their files, puts in
    // the links and modes, checks the whole tree against the manifest and gives the stage.
    // `progress` gets one running count per object.
    [[nodiscard]] support::Result<Stage> finish(support::Sender<download::FileProgress> progress);

private:
    TreeUpdate(parser::TreeManifest manifest, std::string objects_url, Stage stage, std::filesystem::path cache_dir,
               bool signed_release, HttpProfile http);

    // A content the staging still lacks: its hash, and the manifest entries that hold it.
    struct Missing {
        std::string sha256;
        std::vector<std::size_t> entries;
    };

    [[nodiscard]] support::Result<void> seed(const std::filesystem::path& installed);
    [[nodiscard]] support::Result<void> fetch(const support::http::Client& client, const Missing& missing,
                                              support::Sender<download::FileProgress> progress);
    [[nodiscard]] support::Result<void> complete_tree();
    [[nodiscard]] support::Result<void> check_tree() const;
    [[nodiscard]] std::filesystem::path staged(const parser::TreeEntry& entry) const;

    parser::TreeManifest manifest_;
    std::string objects_url_; // with its trailing "/"
    Stage stage_;
    std::filesystem::path cache_dir_;
    bool signed_release_;
    HttpProfile http_;
    std::vector<Missing> missing_;
    std::uint64_t download_size_ = 0;
};

// Removes what differential updates left in `cache_dir`: objects and manifests, whole or partial,
// with their resume records. For a run that installed the release, when none is of use any more.
void remove_tree_leftovers(const std::filesystem::path& cache_dir);

} // namespace installer
