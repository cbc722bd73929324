// Differential installation of the bundle: the release's tree rebuilt in a staging folder from the
// installed bundle's own files and the compressed objects of what it lacks, then handed to the same
// all-or-nothing swap as an unpacked archive. The installed bundle is only read. Blocking, on the
// install task; any failure leaves a stage to be discarded, and the caller installs the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
    // each checked against its hash as it is copied, and plans the rest: a patch from an installed
    // content where one is listed, else the object. Fails, and the archive is installed, when that
    // plan is not at least a tenth cheaper than the archive. `cache_dir` keeps the manifest, the
    // objects and the patches while they arrive.
    [[nodiscard]] static support::Result<TreeUpdate> prepare(const parser::Component& installer,
                                                             const std::filesystem::path& installed, Stage stage,
                                                             const std::filesystem::path& cache_dir,
                                                             bool signed_release, const HttpProfile& http);

    // The manifest's bytes as fetched: what the feed's digest covers.
    [[nodiscard]] const std::string& manifest_text() const { return manifest_text_; }

    // The compressed bytes of the objects and patches still to download.
    [[nodiscard]] std::uint64_t download_size() const { return download_size_; }

    // Downloads the missing patches and objects (the small ones from the packs in a few ranges, the
    // others four at a time, each resumable), writes their files, puts in the links and modes,
    // checks the whole tree against the manifest and gives the stage. A file whose patch fails is
    // rebuilt from its object. `progress` gets one running count per object, patch or range.
    [[nodiscard]] support::Result<Stage> finish(support::Sender<download::FileProgress> progress);

private:
    struct Urls {
        std::string objects; // with its trailing "/"
        std::string patches; // with its trailing "/"; empty when the manifest lists none
        std::vector<std::string> packs;
    };

    TreeUpdate(parser::TreeManifest manifest, Urls urls, Stage stage, std::filesystem::path cache_dir,
               bool signed_release, HttpProfile http);

    // A content the staging still lacks: its hash, the manifest entries that hold it, and the patch
    // from an installed content when that is cheaper than the object, with the files holding it.
    struct Missing {
        std::string sha256;
        std::vector<std::size_t> entries;
        std::optional<parser::TreePatch> patch;
        std::vector<std::filesystem::path> bases;
    };

    [[nodiscard]] support::Result<void> seed(const std::filesystem::path& installed);
    [[nodiscard]] support::Result<void> fetch(const support::http::Client& client, const Missing& missing,
                                              support::Sender<download::FileProgress> progress);
    [[nodiscard]] support::Result<void> patch(const support::http::Client& client, const Missing& missing,
                                              support::Sender<download::FileProgress> progress);
    [[nodiscard]] support::Result<std::filesystem::path> obtain(const support::http::Client& client,
                                                                const std::string& name, const std::string& url,
                                                                std::uint64_t stored,
                                                                support::Sender<download::FileProgress> progress);
    void fetch_packed(const support::http::Client& client, support::Sender<download::FileProgress> progress);
    [[nodiscard]] support::Result<void> complete_tree();
    [[nodiscard]] support::Result<void> check_tree() const;
    [[nodiscard]] std::filesystem::path staged(const parser::TreeEntry& entry) const;

    parser::TreeManifest manifest_;
    Urls urls_;
    Stage stage_;
    std::filesystem::path cache_dir_;
    bool signed_release_;
    HttpProfile http_;
    std::vector<Missing> missing_;
    std::uint64_t download_size_ = 0;
    // Pieces already taken out of packs, by their names, in the cache folder.
    std::map<std::string, std::filesystem::path, std::less<>> from_packs_;
    // Files that are the installed ones under a second name: read again by the final check.
    std::vector<std::size_t> linked_;
    std::string manifest_text_;
};

// Removes what differential updates left in `cache_dir`: objects and manifests, whole or partial,
// with their resume records. For a run that installed the release, when none is of use any more.
void remove_tree_leftovers(const std::filesystem::path& cache_dir);

} // namespace installer
