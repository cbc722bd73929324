// installer-feed: the maker's tool for publishing a release. It makes the Ed25519 signing key,
// writes latest-mac.yml for a product archive and its components (sizes, digests) and signs it
// whole, and checks a published feed and its files against the public key built into the installer.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>
#include <zstd.h>

#include "download/pieces.hpp"
#include "parser/config.hpp"
#include "parser/normalize.hpp"
#include "parser/release_rules.hpp"
#include "parser/signed_feed.hpp"
#include "parser/tree_manifest.hpp"
#include "support/error.hpp"
#include "support/file_write.hpp"
#include "support/percent_encoding.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/url.hpp"
#include "tools/feed_patches.hpp"
#include "tools/fresh_feed.hpp"
#include "tools/outcome_report.hpp"
#include "tools/private_key.hpp"
#include "util/digest.hpp"
#include "util/signature.hpp"

namespace fs = std::filesystem;

namespace {

using support::fail;
using support::Result;

constexpr std::string_view key_file_name = "signing-key.pem";
// main prints this through data() as a C string. That works because the view covers a whole
// literal, whose NUL follows the last character; a view of a part of it would print too much.
constexpr std::string_view usage = R"(usage:
  installer-feed keygen DIR
      Writes DIR/signing-key.pem (readable by you only) and prints the public key, the value of
      the build setting INSTALLER_SIGNING_PUBLIC_KEY.
  installer-feed make --version VERSION --archive FILE [--archive-url URL]
                      [--component ROLE VERSION FILE URL]... [--key KEY.pem] [--app-id ID]
                      [--piece-size BYTES] [--mirror BASE_URL]... [--no-tree] [--previous ARCHIVE]...
                      [--output FEED] [--arch ARCH]... [--minimum-system-version VERSION]
      Writes the feed (default ./latest-mac.yml) with sizes, digests and the SHA-256 of every
      piece of every file (4 MiB pieces by default; 0: none) and, given the private key, signs
      it whole for the product ID (default: this build's product). Beside the archive it writes
      what updates fetch instead of the whole archive: the bundle's tree, <archive>.tree.json,
      and one zstd object per distinct file in <archive>.objects/ (7zz or 7z must be on PATH;
      --no-tree writes none, and updates download the whole archive). Each --previous names an
      earlier release's archive or unpacked bundle: every file whose path held other content
      there gets a patch from that content in <archive>.patches/, so users of any of those
      releases fetch only the patch; small objects and patches are also packed in <archive>.packs/.
      The feed says how many bytes the bundle takes unpacked (unpackedSize), so installers check
      the free space first; each --arch (arm64, x86_64) names a processor the release runs on
      (architectures), and --minimum-system-version the oldest system version (as the bundle's
      LSMinimumSystemVersion): an installer on another machine refuses before downloading.
      Each --mirror lists, for every file, its URL under that base as a mirror of the same bytes. Signed feeds give every file
      a SHA-512. URLs may be relative to the feed; the archive's defaults to its path from
      there. Never edit a signed feed by hand: make it again.
      A signed feed carries a serial, which installers that saw it never go below, and an expiry,
      after which they refuse it: --serial N (default: the signing time in seconds, from
      SOURCE_DATE_EPOCH when set), --previous-feed FILE (make refuses a serial not above that
      feed's) and --expires-in DAYS (default 90). make prints the expiry.
  installer-feed refresh FEED --key KEY.pem [--expires-in DAYS] [--serial N] [--app-id ID]
      Signs the same feed again with a higher serial and a new expiry (default 90 days), for a
      scheduled job; only a feed this key signed is signed again.
  installer-feed verify --public-key KEY [--app-id ID] [--base-url URL] FEED
      Checks the feed's signature, then every file the installer would download against the
      feed, and stops at the first mismatch. Relative URLs are files beside the feed; absolute
      ones must lie under --base-url, the address the feed is published at. Warns on standard error
      when the feed expires within 14 days.
  installer-feed report [--threshold POINTS] EVENTS.jsonl
      Reads the outcome reports a collector kept, one JSON object per line, and prints per
      release how many runs started, read the feed, downloaded, installed and started the app,
      the failure kinds with their counts, the bytes differential updates saved, and a halt line
      when the newest release fails more often than the one before by more than POINTS
      percentage points (default 5).
)";

// Thrown, where other failures are returned, so an option loop can stop from inside any branch. It
// does not derive from std::exception, so main needs its own handler for it, which adds the usage
// text and gives exit status 2 instead of 1.
struct UsageError {
    std::string message;
};

// A cursor over the command line: each word is handed out once, in order, and there is no way
// back. It keeps a view of argv and copies nothing; the views it returns stay good because argv
// lives as long as the program.
class Arguments {
public:
    explicit Arguments(std::span<char*> words) : words_(words) {}

    [[nodiscard]] bool done() const { return next_ == words_.size(); }
    // `what` names the missing word for the message: `make --version` with nothing after it fails
    // with "the version after --version is missing". Callers that loop test done() first, so that
    // only an option's value can be missing.
    std::string_view take(std::string_view what)
    {
        if (done()) {
            throw UsageError{fmt::format("{} is missing", what)};
        }
        return words_[next_++];
    }

private:
    std::span<char*> words_;
    std::size_t next_ = 0;
};

// Uses the error_code overloads, so a missing file comes back as an error and does not throw.
// is_regular_file follows links, so a link to a regular file passes, while a folder does not.
Result<std::uint64_t> size_of(const fs::path& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return fail("{}: no such file", path.string());
    }
    const auto size = fs::file_size(path, error);
    if (error) {
        return fail("{}: {}", path.string(), error.message());
    }
    return size;
}

// ---- keygen

int keygen(Arguments& arguments)
{
    const fs::path folder(arguments.take("the folder for the key"));
    if (!arguments.done()) {
        throw UsageError{"keygen takes one folder"};
    }
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        // mkdir makes one level only, so the parents come first; a bare name such as `keys` has no
        // parent and skips this. A failure here shows up in the mkdir below, which then fails too.
        // Only the last folder gets the mode 0700.
        if (!folder.parent_path().empty()) {
            fs::create_directories(folder.parent_path(), error);
        }
        // Made for its owner only from the start: nobody else has any business in it.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            std::fprintf(stderr, "installer-feed: cannot create %s: %s\n", folder.c_str(),
                         std::system_category().message(errno).c_str());
            return 1;
        }
    }
    const fs::path path = folder / key_file_name;
    // symlink_status looks at the name itself and does not follow it, so even a link that leads
    // nowhere counts as an existing key.
    if (fs::exists(fs::symlink_status(path, error))) {
        // A new key would leave every installer built with the old one unable to install.
        std::fprintf(stderr, "installer-feed: %s exists already; keygen never replaces a key\n", path.c_str());
        return 1;
    }
    auto key = publish::PrivateKey::generate();
    // Each step runs only if the one before it worked, and its error is carried along, so the
    // single check of public_key covers generating, saving and deriving. Saving comes before
    // printing: a public key is shown only once its private half is on disk.
    Result<void> saved = key ? key->save(path) : std::unexpected(key.error());
    auto public_key = saved ? key->public_key() : std::unexpected(saved.error());
    if (!public_key) {
        std::fprintf(stderr, "installer-feed: %s\n", public_key.error().message().c_str());
        return 1;
    }
    // The explanation goes to standard error and the bare key to standard output, so a script can
    // capture the value alone.
    std::fprintf(stderr,
                 "private key: %s (keep it secret and backed up)\npublic key, for INSTALLER_SIGNING_PUBLIC_KEY:\n",
                 path.c_str());
    std::printf("%s\n", public_key->to_base64().c_str());
    return 0;
}

// ---- make

struct FileToList {
    std::string role;
    std::string version;
    // The local copy that is measured and hashed. Its path never enters the feed, which names the
    // file by `url` alone.
    fs::path file;
    std::string url;
};

// 4 * 1048576 = 4194304 bytes. The usage text states this default as 4 MiB, so the two have to
// change together.
constexpr std::uint64_t default_piece_size = 4 << 20;

// What the feed says of one file, be it the archive or a component. Both digests are filled in for
// every file, because make chooses between them for components only when it writes the entry.
struct ListedFile {
    std::uint64_t size = 0;
    std::string md5;    // hexadecimal
    std::string sha512; // Base64
    // SHA-256 of each piece as hexadecimal, in the order hash_file_pieces gives them; empty when
    // the piece size is 0.
    std::vector<std::string> pieces;
};

// The size comes first, so a missing file is reported before any hashing starts. A piece size of 0
// skips the piece hashes and is not an error.
Result<ListedFile> describe(const fs::path& file, std::uint64_t piece_size)
{
    const auto size = size_of(file);
    if (!size) {
        return std::unexpected(size.error());
    }
    const auto digests = util::calc_digests(file, true, true);
    if (!digests) {
        return fail("{}: {}", file.string(), digests.error());
    }
    // The flag of encode_digest picks Base64 over hexadecimal. The MD5 has to stay hexadecimal, 32
    // characters long, because verify_entry recognises an MD5 by that length.
    ListedFile listed{*size, util::encode_digest(digests->md5, false), util::encode_digest(digests->sha512, true), {}};
    if (piece_size > 0) {
        const auto pieces = download::hash_file_pieces(file, piece_size);
        if (!pieces) {
            return std::unexpected(pieces.error());
        }
        for (const auto& hash : pieces->hashes) {
            listed.pieces.push_back(download::to_hex(hash));
        }
    }
    return listed;
}

// The mirrors of a file at `url` (as the feed writes it): the same path under each base; an
// absolute URL keeps only its file name.
void emit_mirrors(YAML::Emitter& feed, const std::vector<std::string>& bases, const std::string& url)
{
    // Without bases the key is left out altogether; an empty list is not written.
    if (bases.empty()) {
        return;
    }
    std::string path = url;
    // With the base `BASE`, the URL `v2/App.zip` gives `BASE/v2/App.zip`, while an absolute URL
    // ending in `/v2/App.zip` is cut after its last slash and gives `BASE/App.zip`.
    if (path.starts_with("http")) {
        path = path.substr(path.rfind('/') + 1);
    }
    // The join below supplies the slash between base and path, so leading ones are removed to
    // avoid a doubled slash.
    while (path.starts_with('/')) {
        path.erase(0, 1);
    }
    feed << YAML::Key << "mirrors" << YAML::Value << YAML::BeginSeq;
    for (const std::string& base : bases) {
        feed << (base.ends_with('/') ? base : base + "/") + path;
    }
    feed << YAML::EndSeq;
}

// The pieces keys of one entry; none for a file without pieces.
void emit_pieces(YAML::Emitter& feed, const ListedFile& listed, std::uint64_t piece_size)
{
    if (piece_size == 0 || listed.pieces.empty()) {
        return;
    }
    // Goes with the hashes because a reader has to cut the file at the same places to compare
    // them, as verify_entry does.
    feed << YAML::Key << "pieceSize" << YAML::Value << piece_size;
    feed << YAML::Key << "pieces" << YAML::Value << YAML::BeginSeq;
    for (const auto& hash : listed.pieces) {
        feed << hash;
    }
    feed << YAML::EndSeq;
}

// Written beside the target, flushed and renamed over it, so a server never publishes half a feed.
Result<void> write_whole(const fs::path& path, std::string_view text)
{
    return support::write_file_atomically(path, text);
}

// ---- what a differential installation needs: the bundle's tree and one object per content

// Compresses `file` into `object` (through a temporary beside it) while hashing it; the SHA-256
// of the content as hexadecimal.
Result<std::string> store_object(const fs::path& file, const fs::path& objects)
{
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        return fail("cannot read {}", file.string());
    }
    // The final name is the hash of the content, known only after the last byte is read, hence a
    // temporary. Its name is fixed, so calls for one `objects` folder must run one after another,
    // as they do in write_tree.
    const fs::path temporary = objects / ".object.tmp";
    std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
    if (!output) {
        return fail("cannot write {}", temporary.string());
    }
    // The deleter frees the context on every return, the error returns in the loop included.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> compressor(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // Parameters must be set before the first ZSTD_compressStream2 call, which starts the frame.
    publish::set_object_parameters(compressor.get(), fs::file_size(file));
    support::Sha256 digest;
    std::vector<char> in(ZSTD_CStreamInSize());
    std::vector<char> out(ZSTD_CStreamOutSize());
    // Hashes the plain bytes of each block, then compresses them. A read that does not fill the
    // buffer marks the end. An empty file, or one whose size is an exact multiple of the buffer,
    // ends with a read of 0 bytes, and that round still has to run so that ZSTD_e_end closes the
    // frame.
    for (;;) {
        input.read(in.data(), static_cast<std::streamsize>(in.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        if (input.bad()) {
            return fail("cannot read {}", file.string());
        }
        digest.add(std::span<const char>(in.data(), count));
        const bool last = count < in.size();
        ZSTD_inBuffer source{in.data(), count, 0};
        bool done = false;
        // One block may need several rounds, as the output buffer can fill up first. While more
        // input follows, the block is done when zstd has taken all of it; for the last block only
        // a return of 0 says that the frame is flushed to its end. Leaving earlier would cut the
        // object short.
        while (!done) {
            ZSTD_outBuffer target{out.data(), out.size(), 0};
            const std::size_t left =
                ZSTD_compressStream2(compressor.get(), &target, &source, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) {
                return fail("cannot compress {}: {}", file.string(), ZSTD_getErrorName(left));
            }
            output.write(out.data(), static_cast<std::streamsize>(target.pos));
            done = last ? left == 0 : source.pos == source.size;
        }
        if (last) {
            break;
        }
    }
    // Closed before the check, because buffered bytes may reach the disk only now, and a full disk
    // would show up here at the latest.
    output.close();
    if (!output) {
        return fail("cannot write {}", temporary.string());
    }
    // Named by the plain content and not by the compressed bytes. Two files with the same content
    // get the same name, so the second rename replaces the first object and the content is stored
    // once.
    const std::string name = support::to_hex(digest.finish());
    std::error_code error;
    fs::rename(temporary, objects / (name + ".zst"), error);
    if (error) {
        return fail("cannot write {}: {}", (objects / name).string(), error.message());
    }
    return name;
}

// The one bundle the archive unpacks to, beside what a Mac archiver adds.
Result<fs::path> unpacked_bundle(const fs::path& folder)
{
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name != "__MACOSX" && name != ".DS_Store") {
            top.push_back(entry.path());
        }
    }
    // The count is tested first, since front() on an empty list is undefined. symlink_status does
    // not follow links, so a link named `App.app` is not accepted as the bundle.
    if (top.size() != 1 || top.front().extension() != ".app" || !fs::is_directory(fs::symlink_status(top.front()))) {
        return fail("the archive does not hold one <name>.app alone");
    }
    return top.front();
}

// The bytes of every file the archive holds, from 7-Zip's technical listing ("Size = N" per
// entry), without unpacking it.
Result<std::uint64_t> unpacked_size(const fs::path& archive)
{
    // When run_process gives no result the next name is tried. A program that ran and reported
    // failure ends the search, as its answer is about the archive and not about PATH.
    for (const char* program : {"7zz", "7z"}) {
        // The `--` ends the options, so an archive whose name begins with a dash is still read as
        // a name.
        auto run = support::run_process(program, {"l", "-slt", "--", archive.string()});
        if (!run) {
            continue;
        }
        if (run->exit_code != 0) {
            return fail("7-Zip could not list the archive: {}", run->standard_error);
        }
        // Entries follow the "----------" line; what comes before describes the archive itself.
        std::string_view listing(run->standard_output);
        const auto entries = listing.find("\n----------\n");
        listing.remove_prefix(entries == std::string_view::npos ? listing.size() : entries);
        // The newline in front ties the match to the start of a line, so a `Packed Size = ` line
        // is not counted.
        constexpr std::string_view size_line = "\nSize = ";
        std::uint64_t total = 0;
        // Adds up the sizes: entries of 120 and 30 bytes give 150. An entry with nothing after the
        // equals sign makes from_chars fail and adds nothing.
        for (auto at = listing.find(size_line); at != std::string_view::npos; at = listing.find(size_line, at)) {
            at += size_line.size();
            std::uint64_t size = 0;
            const auto [end, error] = std::from_chars(listing.data() + at, listing.data() + listing.size(), size);
            if (error == std::errc()) {
                total += size;
            }
            // `end` is the first character from_chars did not take, so the newline after the
            // number is still ahead and can begin the next match.
            at = static_cast<std::size_t>(end - listing.data());
        }
        return total;
    }
    return fail("neither 7zz nor 7z is on PATH to list the archive");
}

// Unpacks the archive, writes an object per distinct content into `<stem>.objects/` and the
// manifest `<stem>.tree.json` beside the archive, and gives the feed's reference to it.
Result<parser::TreeRef> write_tree(const fs::path& archive, const std::string& archive_url,
                                   const std::vector<publish::EarlierRelease>& earlier)
{
    std::string pattern = (fs::temp_directory_path() / "installer-feed.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so `pattern` must be a writable string, and the
    // folder's path can be read from it only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("cannot make a temporary folder: {}", std::system_category().message(errno));
    }
    const fs::path unpacked = pattern;
    // Deletes the unpacked files on every way out, early returns and exceptions included. It
    // ignores errors because a destructor that threw during an exception would end the program.
    struct Remove {
        fs::path path;
        ~Remove()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{unpacked};
    std::optional<support::ProcessOutput> ran;
    for (const char* program : {"7zz", "7z"}) {
        // `-y` answers every question, as nobody is there to do so, and `-spd` turns off wildcard
        // matching, so a `*` in the archive's name is taken literally. `-o` takes its folder
        // without a space between.
        auto run = support::run_process(program, {"x", "-y", "-spd", "-o" + unpacked.string(), "--", archive.string()});
        if (run) {
            ran = std::move(*run);
            break;
        }
    }
    if (!ran) {
        return fail("neither 7zz nor 7z is on PATH to unpack the archive");
    }
    if (ran->exit_code != 0) {
        return fail("7-Zip could not unpack the archive: {}", ran->standard_error);
    }
    const auto bundle = unpacked_bundle(unpacked);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    // stem() cuts only the last extension: `App-1.2.zip` gives `App-1.2`, and so
    // `App-1.2.objects/` and `App-1.2.tree.json`. Two archives in one folder that differ only in
    // their extension would share these names.
    const std::string stem = archive.stem().string();
    const fs::path objects = archive.parent_path() / (stem + ".objects");
    std::error_code error;
    fs::create_directories(objects, error);
    if (error) {
        return fail("cannot make {}: {}", objects.string(), error.message());
    }
    std::vector<fs::path> paths;
    // By default the iterator does not enter linked folders, so a link inside the bundle is listed
    // once, as a link, and what it leads to is not listed again under it.
    for (auto entry = fs::recursive_directory_iterator(*bundle); entry != fs::recursive_directory_iterator(); ++entry) {
        paths.push_back(entry->path());
    }
    // Sorted, a folder comes before everything in it.
    std::ranges::sort(paths, {},
                      [&](const fs::path& path) { return path.lexically_relative(*bundle).generic_string(); });
    // Holds the name of the objects folder relative to the archive's folder, so no path of the
    // publishing machine enters the manifest.
    parser::TreeManifest manifest{stem + ".objects/", {}};
    for (const fs::path& path : paths) {
        parser::TreeEntry entry;
        entry.path = path.lexically_relative(*bundle).generic_string();
        // Does not follow links, so a link to a folder is recorded as a link and not as a folder.
        const auto status = fs::symlink_status(path);
        // The mask keeps the permission, set-ID and sticky bits. An executable in the bundle would
        // not start after an update if its mode were lost.
        entry.mode = static_cast<std::uint32_t>(status.permissions()) & 07777;
        if (fs::is_symlink(status)) {
            entry.type = parser::TreeEntry::Type::Symlink;
            entry.target = fs::read_symlink(path).string();
            // A link's own permission bits differ between systems, so a fixed value keeps them out
            // of the manifest.
            entry.mode = 0;
        } else if (fs::is_directory(status)) {
            entry.type = parser::TreeEntry::Type::Directory;
        } else if (fs::is_regular_file(status)) {
            entry.type = parser::TreeEntry::Type::File;
            entry.size = fs::file_size(path);
            auto stored = store_object(path, objects);
            if (!stored) {
                return std::unexpected(stored.error());
            }
            entry.sha256 = std::move(*stored);
            // `size` counts the plain bytes and `stored` the compressed ones. The object has its
            // final name only once store_object has returned, so this has to come after it.
            entry.stored = fs::file_size(objects / (entry.sha256 + ".zst"));
        } else {
            // Sockets, pipes and devices have no content to store. One of them fails the whole
            // tree, and make then publishes the feed without one.
            return fail("{} is neither a file, a folder nor a link", entry.path);
        }
        manifest.entries.push_back(std::move(entry));
    }
    // Patches need the finished entries, so this runs after the loop. Without earlier releases
    // `patches` keeps its default and no patch folder is named.
    if (!earlier.empty()) {
        manifest.patches = stem + ".patches/";
        if (auto patched = publish::add_patches(manifest, *bundle, earlier, archive.parent_path() / manifest.patches);
            !patched) {
            return std::unexpected(patched.error());
        }
    }
    // Comes after the patches because the packs hold small patches as well as small objects.
    if (auto packed = publish::add_packs(manifest, archive.parent_path(), stem + ".packs/0.pack"); !packed) {
        return std::unexpected(packed.error());
    }
    const std::string text = parser::write_tree_manifest(manifest);
    // What the installer will refuse must not be published.
    if (const auto read = parser::parse_tree_manifest(text); !read) {
        return fail("the bundle's tree cannot be listed: {}", read.error());
    }
    const std::string manifest_name = stem + ".tree.json";
    // Written after the objects, patches and packs, so a failure in any of those steps leaves no
    // new manifest that names them.
    if (auto written = write_whole(archive.parent_path() / manifest_name, text); !written) {
        return std::unexpected(written.error());
    }
    // Becomes treeSha512 in the feed. A signature over the feed thereby covers the manifest, and
    // through the manifest the SHA-256 of every file. Changing the manifest after this point would
    // break that chain.
    const auto digest = util::calc_sha512(archive.parent_path() / manifest_name, true);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // The manifest is published beside the archive, so only the last part of the URL is replaced:
    // `v2/App.zip` gives `v2/App.tree.json`, and `App.zip`, which has no slash, gives
    // `App.tree.json`.
    const auto slash = archive_url.rfind('/');
    const std::string url =
        (slash == std::string::npos ? std::string() : archive_url.substr(0, slash + 1)) + manifest_name;
    return parser::TreeRef{url, *digest};
}

int make(Arguments& arguments)
{
    // The steps run in this order: options, key, digests, tree, reading the text back, signature,
    // output. As the feed is written last, a failure leaves an earlier feed at `output` in place,
    // although the tree files beside the archive may already be new.
    std::optional<std::string> version;
    std::optional<fs::path> archive;
    std::optional<std::string> archive_url;
    std::optional<fs::path> key_path;
    std::string app_id(INSTALLER_FEED_APP_ID);
    fs::path output = "latest-mac.yml";
    std::uint64_t piece_size = default_piece_size;
    std::vector<std::string> mirror_bases;
    bool tree = true;
    std::vector<fs::path> previous;
    std::vector<FileToList> components;
    std::vector<std::string> architectures;
    std::optional<std::string> minimum_system_version;
    publish::FreshnessChoice freshness_choice;
    // Records that an option was given, which freshness_choice cannot tell: `--expires-in 90`
    // leaves the same value there as the default. Without a key there is nothing to sign, so these
    // options are then refused.
    bool freshness_given = false;
    while (!arguments.done()) {
        const std::string_view option = arguments.take("an option");
        if (option == "--version") {
            version = arguments.take("the version after --version");
        } else if (option == "--archive") {
            archive = arguments.take("the file after --archive");
        } else if (option == "--archive-url") {
            archive_url = arguments.take("the URL after --archive-url");
        } else if (option == "--key") {
            key_path = arguments.take("the key file after --key");
        } else if (option == "--app-id") {
            app_id = arguments.take("the product's appId after --app-id");
        } else if (option == "--output") {
            output = arguments.take("the file after --output");
        } else if (option == "--serial") {
            const auto serial = publish::parse_serial(arguments.take("the number after --serial"));
            if (!serial) {
                throw UsageError{serial.error().message()};
            }
            freshness_choice.serial = *serial;
            freshness_given = true;
        } else if (option == "--expires-in") {
            const auto days = publish::parse_days(option, arguments.take("the days after --expires-in"));
            if (!days) {
                throw UsageError{days.error().message()};
            }
            freshness_choice.expires_in_days = *days;
            freshness_given = true;
        } else if (option == "--previous-feed") {
            freshness_choice.previous_feed = arguments.take("the file after --previous-feed");
            freshness_given = true;
        } else if (option == "--arch") {
            architectures.emplace_back(arguments.take("the processor after --arch"));
        } else if (option == "--minimum-system-version") {
            minimum_system_version = arguments.take("the version after --minimum-system-version");
        } else if (option == "--no-tree") {
            tree = false;
        } else if (option == "--previous") {
            previous.emplace_back(arguments.take("the earlier release's archive or folder after --previous"));
        } else if (option == "--mirror") {
            const std::string_view base = arguments.take("the base URL after --mirror");
            if (!support::Url::parse(base)) {
                throw UsageError{fmt::format("--mirror takes an http or https URL, not {}", base)};
            }
            mirror_bases.emplace_back(base);
        } else if (option == "--piece-size") {
            const std::string_view text = arguments.take("the size in bytes after --piece-size");
            // Zero passes and turns the piece lists off, in describe as well as in emit_pieces.
            // `4M` is refused, because parsing stops at the `M` before the end of the text.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), piece_size);
            if (error != std::errc() || end != text.data() + text.size()) {
                throw UsageError{fmt::format("--piece-size takes a number of bytes, not {}", text)};
            }
        } else if (option == "--component") {
            // Takes four words in a fixed order. The option can be repeated, and the order on the
            // command line becomes the order in the feed, which verify uses for its index in
            // `componments[0]`.
            FileToList component;
            component.role = arguments.take("the component's role");
            component.version = arguments.take("the component's version");
            component.file = arguments.take("the component's file");
            component.url = arguments.take("the component's URL");
            if (component.role == "installer") {
                throw UsageError{"the role \"installer\" is the product archive's; give the component another"};
            }
            components.push_back(std::move(component));
        } else {
            throw UsageError{fmt::format("unknown option {}", option)};
        }
    }
    if (!version || !archive) {
        throw UsageError{"make needs --version and --archive"};
    }
    if (freshness_given && !key_path) {
        throw UsageError{"--serial, --expires-in and --previous-feed are for a signed feed: give --key"};
    }

    std::optional<publish::PrivateKey> key;
    // Loaded before any hashing or unpacking, so a wrong path to the key fails at once and not
    // after the long work.
    if (key_path) {
        auto loaded = publish::PrivateKey::load(*key_path);
        if (!loaded) {
            std::fprintf(stderr, "installer-feed: %s\n", loaded.error().message().c_str());
            return 1;
        }
        key = std::move(*loaded);
    }
    if (!archive_url) {
        // The installer resolves relative URLs against the feed's own address.
        const fs::path relative = fs::absolute(*archive).lexically_normal().lexically_relative(
            fs::absolute(output).parent_path().lexically_normal());
        // For a feed in `/out` and the archive `/out/v2/App.zip` the relative path is
        // `v2/App.zip`. An archive outside the feed's folder gives a path that begins with `..`,
        // or none at all, and neither can serve as a URL below the feed. The paths are compared as
        // text, without resolving links.
        if (relative.empty() || *relative.begin() == "..") {
            std::fprintf(stderr, "installer-feed: %s is not in the feed's folder; give --archive-url\n",
                         archive->c_str());
            return 1;
        }
        // generic_string writes forward slashes, as a URL needs.
        archive_url = relative.generic_string();
    }

    YAML::Emitter feed;
    feed << YAML::BeginMap << YAML::Key << "version" << YAML::Value << *version;
    const auto listed_archive = describe(*archive, piece_size);
    if (!listed_archive) {
        std::fprintf(stderr, "installer-feed: %s\n", listed_archive.error().message().c_str());
        return 1;
    }
    // Older installers skip these keys and find out on the disk and on the machine instead.
    const auto unpacked = unpacked_size(*archive);
    if (unpacked) {
        feed << YAML::Key << "unpackedSize" << YAML::Value << *unpacked;
    }
    if (minimum_system_version) {
        // Quoted so that a YAML reader keeps it as text: a bare `10.10` could be read as the
        // number 10.1.
        feed << YAML::Key << "minimumSystemVersion" << YAML::Value << YAML::DoubleQuoted << *minimum_system_version;
    }
    if (!architectures.empty()) {
        feed << YAML::Key << "architectures" << YAML::Value << YAML::BeginSeq;
        for (const auto& architecture : architectures) {
            feed << architecture;
        }
        feed << YAML::EndSeq;
    }
    // The list has one entry, the archive. Its map stays open until the tree keys are written,
    // because treeUrl and treeSha512 belong to this entry.
    feed << YAML::Key << "files" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    feed << YAML::Key << "url" << YAML::Value << *archive_url;
    feed << YAML::Key << "sha512" << YAML::Value << listed_archive->sha512;
    feed << YAML::Key << "size" << YAML::Value << listed_archive->size;
    emit_pieces(feed, *listed_archive, piece_size);
    emit_mirrors(feed, mirror_bases, *archive_url);
    // Older installers skip these keys; an archive whose tree cannot be listed installs whole.
    std::vector<publish::EarlierRelease> earlier;
    // With --no-tree the loop gets an empty list and opens none of the earlier releases, as
    // patches exist only within a tree. One that cannot be opened stops make, since the caller
    // named it; an error returned by write_tree below only leaves out the tree keys.
    for (const fs::path& release : tree ? previous : std::vector<fs::path>{}) {
        auto opened = publish::EarlierRelease::open(release);
        if (!opened) {
            std::fprintf(stderr, "installer-feed: --previous %s\n", opened.error().message().c_str());
            return 1;
        }
        earlier.push_back(std::move(*opened));
    }
    if (tree) {
        if (const auto written = write_tree(*archive, *archive_url, earlier); written) {
            feed << YAML::Key << "treeUrl" << YAML::Value << written->url;
            feed << YAML::Key << "treeSha512" << YAML::Value << written->sha512;
        } else {
            std::fprintf(stderr, "installer-feed: no differential update for this release: %s\n",
                         written.error().message().c_str());
        }
    }
    feed << YAML::EndMap << YAML::EndSeq;
    // Keep this spelling: the parsed config that verify reads has its field under the same name.
    // The key is written even without components, with an empty list.
    feed << YAML::Key << "componments" << YAML::Value << YAML::BeginSeq;
    for (const auto& component : components) {
        const auto listed = describe(component.file, piece_size);
        if (!listed) {
            std::fprintf(stderr, "installer-feed: component %s: %s\n", component.role.c_str(),
                         listed.error().message().c_str());
            return 1;
        }
        feed << YAML::BeginMap;
        feed << YAML::Key << "role" << YAML::Value << component.role;
        feed << YAML::Key << "version" << YAML::Value << component.version;
        feed << YAML::Key << "url" << YAML::Value << component.url;
        // A signed release authenticates each file by its digest, which an MD5 cannot do.
        feed << YAML::Key << "md5" << YAML::Value << (key ? listed->sha512 : listed->md5);
        feed << YAML::Key << "size" << YAML::Value << listed->size;
        emit_pieces(feed, *listed, piece_size);
        emit_mirrors(feed, mirror_bases, component.url);
        feed << YAML::EndMap;
    }
    feed << YAML::EndSeq << YAML::EndMap;
    // The emitter records an error in its state and does not throw, so this one check covers all
    // the keys written above.
    if (!feed.good()) {
        std::fprintf(stderr, "installer-feed: cannot write the feed: %s\n", feed.GetLastError().c_str());
        return 1;
    }
    // What the installer reads back must be what was meant, whatever the emitter quoted.
    std::string text = std::string(feed.c_str()) + "\n";
    if (const auto read = parser::parse_config(text); !read || read->version != *version) {
        std::fprintf(stderr, "installer-feed: the feed written does not read back as written\n");
        return 1;
    }
    // The result is dereferenced unchecked because the same text parsed with success just above.
    if (const auto roles = parser::check_roles(*parser::parse_config(text)); !roles) {
        std::fprintf(stderr, "installer-feed: %s\n", roles.error().message().c_str());
        return 1;
    }
    std::optional<parser::Freshness> freshness;
    // Only a signed feed gets a serial and an expiry. The order matters: with_freshness puts its
    // lines in front of the emitter's top-level keys, then the text is signed, and the signature
    // goes on last. A change to the text between signing and appending would make the feed fail
    // verification.
    if (key) {
        const auto now = publish::signing_time();
        const auto chosen = now ? publish::choose_freshness(freshness_choice, *now)
                                : Result<parser::Freshness>(std::unexpected(now.error()));
        if (!chosen) {
            std::fprintf(stderr, "installer-feed: %s\n", chosen.error().message().c_str());
            return 1;
        }
        freshness = *chosen;
        text = publish::with_freshness(text, *freshness);
        const auto signature = key->sign_feed(app_id, text);
        if (!signature) {
            std::fprintf(stderr, "installer-feed: %s\n", signature.error().message().c_str());
            return 1;
        }
        text = parser::append_feed_signature(text, *signature);
    }
    if (auto written = write_whole(output, text); !written) {
        std::fprintf(stderr, "installer-feed: %s\n", written.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", output.c_str());
    if (!unpacked) {
        // Said once the feed is written: the feed is good, installers then check the space by the
        // archive's size.
        std::fprintf(stderr, "installer-feed: the feed gives no unpacked size: %s\n",
                     unpacked.error().message().c_str());
    }
    if (freshness) {
        std::printf("serial %llu, expires %s\n", static_cast<unsigned long long>(freshness->serial),
                    parser::format_utc(freshness->expires).c_str());
    }
    return 0;
}

// ---- verify

// The local file of an entry's absolute URL: the part of its path below the feed's folder.
Result<fs::path> local_file(const fs::path& feed_folder, const support::Url& folder_url, const std::string& url)
{
    const auto parsed = support::Url::parse(url);
    if (!parsed || parsed->scheme() != folder_url.scheme() || parsed->host() != folder_url.host() ||
        parsed->port() != folder_url.port()) {
        return fail("{} is not under the feed's address {}; give --base-url", url, folder_url.href());
    }
    const auto& folder = folder_url.path_segments();
    const auto& segments = parsed->path_segments();
    // The last segment of the feed's address is the feed's own file name, so it is left out of the
    // comparison. With the feed at `/r/latest-mac.yml` and an entry at `/r/v2/App.zip`, `r` has to
    // match and `v2/App.zip` remains as the path below the feed's folder. The size test comes
    // first so that std::equal does not read past the end of `segments`.
    if (segments.size() < folder.size() || !std::equal(folder.begin(), folder.end() - 1, segments.begin())) {
        return fail("{} is not under the feed's address {}; give --base-url", url, folder_url.href());
    }
    fs::path file = feed_folder;
    for (auto segment = segments.begin() + static_cast<std::ptrdiff_t>(folder.size() - 1); segment != segments.end();
         ++segment) {
        // Decoded as the feed server and browsers do: a "%" without two hex digits is itself. A NUL
        // would end the name early at the system's boundary, where ".." and "/" were checked already.
        const std::string name = support::percent_decode(*segment);
        // Comes after decoding, so `%2E%2E` is refused like `..` and `%2F` like a slash. The
        // length 2 is needed because a view made from the literal alone would end at the NUL and
        // hold only the slash.
        if (name.empty() || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return fail("{} names no file", url);
        }
        file /= name;
    }
    return file;
}

// Compares size, then digest, then pieces, and returns at the first difference. The size needs no
// reading of the content, so a truncated file is found without hashing it.
Result<void> verify_entry(const parser::Component& entry, const fs::path& file)
{
    const auto size = size_of(file);
    if (!size) {
        return std::unexpected(size.error());
    }
    if (*size != entry.size) {
        return fail("{} has {} bytes, the feed says {}", file.string(), *size, entry.size);
    }
    // 32 hexadecimal characters are an MD5, while a SHA-512 in Base64 takes 88. The field can hold
    // either, since make writes the SHA-512 under the `md5` key when it has a signing key.
    const bool md5 = entry.md5.size() == 32;
    const auto digests = util::calc_digests(file, md5, true);
    if (!digests) {
        return fail("{}: {}", file.string(), digests.error());
    }
    const std::string digest =
        md5 ? util::encode_digest(digests->md5, false) : util::encode_digest(digests->sha512, true);
    if (digest != entry.md5) {
        return fail("{} has the digest {}, the feed says {}", file.string(), digest, entry.md5);
    }
    if (entry.pieces.given()) {
        const auto pieces = download::hash_file_pieces(file, entry.pieces.piece_size);
        if (!pieces) {
            return std::unexpected(pieces.error());
        }
        std::vector<std::string> actual;
        for (const auto& hash : pieces->hashes) {
            actual.push_back(download::to_hex(hash));
        }
        // Comparing the vectors covers their length and order too, so a missing or extra piece
        // fails as well as a changed one.
        if (actual != entry.pieces.sha256) {
            return fail("{}: its pieces differ from the feed's", file.string());
        }
    }
    return {};
}

int verify(Arguments& arguments)
{
    // Works from the signature to the config and then to the files, each stage resting on the one
    // before. Every check that passes prints an `ok` line on standard output; the first that fails
    // prints to standard error and gives 1, so later files are not looked at.
    std::optional<std::string> public_key_text;
    std::optional<std::string> base_url;
    std::optional<fs::path> feed_path;
    std::string app_id(INSTALLER_FEED_APP_ID);
    while (!arguments.done()) {
        const std::string_view word = arguments.take("an option");
        if (word == "--public-key") {
            public_key_text = arguments.take("the key after --public-key");
        } else if (word == "--app-id") {
            app_id = arguments.take("the product's appId after --app-id");
        } else if (word == "--base-url") {
            base_url = arguments.take("the URL after --base-url");
        } else if (word.starts_with("--") || feed_path) {
            throw UsageError{fmt::format("unexpected {}", word)};
        } else {
            feed_path = word;
        }
    }
    if (!public_key_text || !feed_path) {
        throw UsageError{"verify needs --public-key and the feed"};
    }
    const auto key = util::PublicKey::from_base64(*public_key_text);
    if (!key) {
        std::fprintf(stderr, "installer-feed: %s (give the text keygen printed)\n", key.error().message().c_str());
        return 1;
    }
    std::ifstream in(*feed_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "installer-feed: %s: no such file\n", feed_path->c_str());
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signature first, over the bytes as they are: nothing unsigned is worth reading further.
    const auto signed_feed = parser::split_signed_feed(text);
    if (auto verified = key->verify_feed(app_id, signed_feed.document, signed_feed.signature); !verified) {
        std::fprintf(stderr, "installer-feed: %s: %s\n", feed_path->c_str(), verified.error().message().c_str());
        return 1;
    }
    std::printf("ok signature of %s for %s\n", feed_path->c_str(), app_id.c_str());
    publish::warn_of_expiry(*feed_path, signed_feed.document);
    auto parsed = parser::parse_config(text);
    if (!parsed) {
        std::fprintf(stderr, "installer-feed: %s: %s\n", feed_path->c_str(), parsed.error().message().c_str());
        return 1;
    }
    if (auto roles = parser::check_roles(*parsed); !roles) {
        std::fprintf(stderr, "installer-feed: %s: %s\n", feed_path->c_str(), roles.error().message().c_str());
        return 1;
    }
    // Taken before the config is moved into normalize_config. Afterwards the archive is the last
    // item of the same list, so this count is what separates the listed components from it.
    const std::size_t listed_components = parsed->componments.size();
    // The feed's address only places relative URLs; any that is not a real one will do.
    const std::string feed_url = base_url.value_or(std::string(parser::placeholder_base_url) + "latest-mac.yml");
    const auto normalized = parser::normalize_config(std::move(*parsed), feed_url, "");
    const auto folder_url = support::Url::parse(feed_url);
    if (!normalized || !folder_url) {
        std::fprintf(stderr, "installer-feed: %s\n",
                     (!folder_url ? folder_url.error() : normalized.error()).message().c_str());
        return 1;
    }
    if (auto digests = parser::check_digests(*normalized, true); !digests) {
        std::fprintf(stderr, "installer-feed: %s: %s\n", feed_path->c_str(), digests.error().message().c_str());
        return 1;
    }
    const fs::path feed_folder = fs::absolute(*feed_path).parent_path();
    // The archive first, then the components in feed order: what the installer downloads.
    std::vector<std::pair<std::string, const parser::Component*>> entries{
        {"files[0]", &normalized->componments.back()}};
    // With two components, items 0 and 1 are added here and the archive is already in `entries` as
    // `files[0]`. The pointers lead into normalized->componments, so that list must not change
    // while `entries` is in use.
    for (std::size_t index = 0; index < listed_components; ++index) {
        const auto& component = normalized->componments[index];
        entries.emplace_back(fmt::format("componments[{}] ({})", index, component.role), &component);
    }
    for (const auto& [name, entry] : entries) {
        auto file = local_file(feed_folder, *folder_url, entry->url);
        // An entry whose URL leads to no local file carries its error through here and is reported
        // under the entry's name like any failed check. `file` is dereferenced again below only
        // when it holds a path.
        auto checked = file ? verify_entry(*entry, *file) : std::unexpected(file.error());
        if (!checked) {
            std::fprintf(stderr, "installer-feed: %s: %s\n", name.c_str(), checked.error().message().c_str());
            return 1;
        }
        std::printf("ok %s %s\n", name.c_str(), file->c_str());
    }
    return 0;
}

} // namespace

// Picks the command by the first word and turns every outcome into an exit status: 0 for success,
// 1 for a failure, 2 for a usage mistake. keygen, make and verify go on with the shared cursor,
// which already stands behind the command; refresh and report get the remaining words as a span
// and parse them themselves.
int main(int argc, char** argv)
{
    // A process can be started with argc at 0. The test then gives an empty span, where argc - 1
    // would become a huge unsigned count.
    Arguments arguments(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    try {
        // Without any word the command is empty and falls through to "no command given" below,
        // instead of take's message about a missing word.
        const std::string_view command = arguments.done() ? "" : arguments.take("");
        if (command == "keygen") {
            return keygen(arguments);
        }
        if (command == "refresh") {
            // A command was matched, so argc is at least 2 and the count cannot go below zero.
            return publish::refresh_command(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)),
                                            INSTALLER_FEED_APP_ID, usage);
        }
        if (command == "report") {
            return publish::report_command(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)), usage);
        }
        if (command == "make") {
            return make(arguments);
        }
        if (command == "verify") {
            return verify(arguments);
        }
        if (command == "help" || command == "--help" || command == "-h") {
            std::fputs(usage.data(), stdout);
            return 0;
        }
        throw UsageError{command.empty() ? "no command given" : fmt::format("unknown command {}", command)};
    } catch (const UsageError& error) {
        std::fprintf(stderr, "installer-feed: %s\n%s", error.message.c_str(), usage.data());
        return 2;
    } catch (const std::exception& error) {
        // Catches what the std::filesystem calls without an error_code throw, such as the folder
        // iterators in write_tree. A throw there ends make with 1, unlike an error write_tree
        // returns, and the temporary folder is removed while the stack unwinds.
        std::fprintf(stderr, "installer-feed: %s\n", error.what());
        return 1;
    }
}
