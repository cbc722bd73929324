#include "install/component_download.hpp"

#include <fmt/format.h>

#include "install/cache_names.hpp"
#include "install/http_client.hpp"
#include "install/log_target.hpp"
#include "parser/feed.hpp"
#include "parser/release_rules.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "util/digest.hpp"

namespace installer {

namespace {

constexpr int max_attempts = 3;
constexpr std::uint64_t download_timeout_seconds = 90;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

// Which digests a file needs: none when the feed gives none, else the kind of the expected one.
struct DigestsWanted {
    bool md5 = false;
    bool sha512 = false;

    [[nodiscard]] bool any() const { return md5 || sha512; }
};

DigestsWanted digests_wanted(const std::string& expected)
{
    if (expected.empty()) {
        return {};
    }
    const bool md5 = expected.size() == 32;
    return {md5, !md5};
}

using Followed = std::optional<support::Result<util::FileDigests>>;

// Hashes the file while it downloads: each time the parts have written a few more MiB without a
// gap from the start, those are read back from the page cache and hashed, so that after the last
// byte only what lay beyond the first gap is left. Gives nothing when the download gave no file,
// or when a part wrote over bytes already hashed; the caller then reads the whole file again.
Followed follow_download(download::WrittenPrefix& prefix, DigestsWanted wanted)
{
    constexpr std::uint64_t step = 4 << 20;
    std::optional<util::DigestReader> reader; // opened once the file has its first bytes
    for (;;) {
        const std::uint64_t hashed = reader ? reader->hashed() : 0;
        const auto view = prefix.wait_for(hashed + step);
        if (view.ended && (!view.usable || !view.steady)) {
            return std::nullopt;
        }
        if (!reader) {
            auto opened = util::DigestReader::open(view.file, wanted.md5, wanted.sha512);
            if (!opened) {
                return std::unexpected(opened.error());
            }
            reader = std::move(*opened);
        }
        // Once the parts are done, the rest of the file is final up to its end, gaps and all.
        const auto end = view.ended ? std::nullopt : std::optional<std::uint64_t>(view.length);
        if (auto read = reader->read_to(end); !read) {
            return std::unexpected(read.error());
        }
        if (view.ended) {
            return reader->finish();
        }
    }
}

// The file's digest in the form of the expected one; "" when the file cannot be read, which never
// matches a non-empty expectation.
std::string digest_text(const support::Result<util::FileDigests>& digests, DigestsWanted wanted)
{
    if (!digests) {
        return "";
    }
    return wanted.md5 ? util::encode_digest(digests->md5, false) : util::encode_digest(digests->sha512, true);
}

// The digests of one download attempt: hashed while the bytes arrived when that worked, else by
// one more pass over the finished file. Without `follow`, only that pass, and only when asked for.
class AttemptDigests {
public:
    AttemptDigests(DigestsWanted wanted, bool follow) : wanted_(wanted)
    {
        if (wanted_.any() && follow) {
            prefix_ = std::make_shared<download::WrittenPrefix>();
            follower_ = support::spawn([prefix = prefix_, wanted] { return follow_download(*prefix, wanted); });
        }
    }

    // What the download reports its written bytes to; none when no digest is wanted.
    [[nodiscard]] const std::shared_ptr<download::WrittenPrefix>& prefix() const { return prefix_; }

    // Waits for the follower, which ends with the download, whatever it gave.
    void download_ended()
    {
        if (!follower_) {
            return;
        }
        auto joined = follower_->join();
        follower_.reset();
        if (joined && joined->has_value() && joined->value().has_value()) {
            followed_ = std::move(joined->value().value());
        }
    }

    // The digest of `path` in the form of the expected one.
    [[nodiscard]] std::string of(const std::string& path)
    {
        if (!followed_) {
            followed_ = util::calc_digests(path, wanted_.md5, wanted_.sha512);
        }
        return digest_text(*followed_, wanted_);
    }

private:
    DigestsWanted wanted_;
    std::shared_ptr<download::WrittenPrefix> prefix_;
    std::optional<support::Task<Followed>> follower_;
    std::optional<support::Result<util::FileDigests>> followed_;
};

// What a release lets a wrong digest lead to: the same wrong file twice is a stale digest in the
// feed rather than a broken transfer, and the default feed may correct it, under the same rules.
class ExpectedDigest {
public:
    enum class Verdict { Matches, TryAgain, GiveUp };

    ExpectedDigest(const parser::Component& component, const parser::FeedTrust& trust)
        : component_(component), trust_(trust)
    {
    }

    [[nodiscard]] const std::string& text() const { return component_.md5; }
    // Whether the digest is another feed's, which the entry's piece hashes were never made with.
    [[nodiscard]] bool corrected() const { return corrected_; }

    Verdict judge(const std::string& actual, const support::http::Client& client, const std::string& default_feed_url)
    {
        if (actual == component_.md5) {
            return Verdict::Matches;
        }
        const std::string& role = component_.role;
        logger()->info("{} md5 not match: {} != {}", role, actual, component_.md5);
        if (!last_wrong_.empty() && last_wrong_ == actual) {
            auto alternate = parser::get_alternate_component(client, default_feed_url, role, trust_);
            if (!alternate) {
                logger()->error("get md5 from alternate url error");
                return Verdict::GiveUp;
            }
            parser::Component corrected = component_;
            corrected.md5 = alternate->md5;
            if (auto checked = parser::check_digest(corrected, trust_.signed_release()); !checked) {
                logger()->error("{}", checked.error());
                return Verdict::GiveUp;
            }
            logger()->info("{} get md5 from alternate url: {}", role, alternate->md5);
            component_.md5 = alternate->md5;
            corrected_ = true;
        }
        last_wrong_ = actual;
        return Verdict::TryAgain;
    }

private:
    parser::Component component_;
    const parser::FeedTrust& trust_;
    std::string last_wrong_;
    bool corrected_ = false;
};

// Whether the piece hashes, once every one has verified, stand for the whole-file digest. The
// signature covers the piece list and the digest alike, both made from one file by the maker's
// tool: a file whose every piece matched its SHA-256 is the file the maker signed, and reading it
// again for its SHA-512 proves nothing more. Not for an unsigned feed, where a digest edited apart
// from its pieces must still refuse the file, nor for a digest corrected from another feed.
bool pieces_stand_for_digest(const download::PieceCheck* pieces, const parser::FeedTrust& trust,
                             const ExpectedDigest& expected)
{
    return pieces != nullptr && trust.signed_release() && !expected.corrected();
}

} // namespace

LocalComponent download_componment(parser::Component component, const std::string& directory,
                                   const std::string& default_feed_url,
                                   support::Sender<download::FileProgress> progress, const parser::FeedTrust& trust,
                                   const std::string& file_name, EarlyUse* early, const HttpProfile& http)
{
    LocalComponent record{component.role, component.version, component.size, component.md5, std::nullopt};
    const std::string& role = component.role;
    logger()->info("start download component {} {}, url: {} md5: {}", role, component.version, component.url,
                   component.md5);

    auto client = create_http_client(download_timeout_seconds, http);
    if (!client) {
        logger()->error("Failed to build request client: {}", client.error());
        logger()->info("end download component {}", role);
        return record;
    }

    // Each entry its own file, kept under the same name from run to run so a broken one resumes.
    download::DownloadOptions options{.file_name = file_name.empty() ? cache_file_name(component) : file_name,
                                      .expected_size = component.size,
                                      .size_is_bound = trust.signed_release(),
                                      .resume = true};
    if (component.pieces.given()) {
        if (auto list = download::PieceList::from_hex(component.pieces.piece_size, component.pieces.sha256); list) {
            options.pieces = std::make_shared<download::PieceCheck>(std::move(*list));
        } else {
            logger()->info("{} pieces not used: {}", role, list.error());
        }
    }
    ExpectedDigest expected(component, trust);
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        logger()->debug("try download {}/{} {}", attempt, max_attempts, role);
        // Appended even to a URL that has a query already, so caches never serve another version.
        const std::string url = fmt::format("{}?t={}", component.url, component.version);
        // The expected digest may have changed after the last attempt, and with it its kind.
        const DigestsWanted wanted = digests_wanted(expected.text());
        const bool pieces_decide = pieces_stand_for_digest(options.pieces.get(), trust, expected);
        // When the pieces will decide, the file is read again only if one of them did not verify.
        AttemptDigests digests(wanted, !pieces_decide);
        download::DownloadOptions attempt_options = options;
        attempt_options.prefix = digests.prefix();
        attempt_options.mirrors.clear();
        for (const std::string& mirror : component.mirrors) {
            attempt_options.mirrors.push_back(fmt::format("{}?t={}", mirror, component.version));
        }
        auto path = download::download_file(role, url, *client, {}, progress, directory, {}, attempt_options);
        // Told at most once an attempt, as soon as the last piece is in and before the digest's
        // remainder is read, and always answered before the file can change.
        const bool told_early = path && early && options.pieces && options.pieces->all_verified();
        if (told_early) {
            logger()->info("{}: every piece verified, in use while its digest is taken", role);
            early->authentic(*path);
        }
        digests.download_ended();
        record.md5 = expected.text();
        if (!path) {
            logger()->error("Failed to download {}/{} {}: {}", attempt, max_attempts, role, path.error());
            // Another attempt would only fill the disk again.
            if (path.error().disk_full()) {
                record.error = path.error();
                break;
            }
            continue;
        }
        if (wanted.any()) {
            const bool vouched = pieces_decide && options.pieces->all_verified();
            if (vouched) {
                logger()->info("{}: every piece verified against the signed feed, which vouches for the file", role);
            }
            const auto verdict = vouched ? ExpectedDigest::Verdict::Matches
                                         : expected.judge(digests.of(*path), *client, default_feed_url);
            if (told_early) {
                early->judged(verdict == ExpectedDigest::Verdict::Matches);
            }
            record.md5 = expected.text();
            if (verdict == ExpectedDigest::Verdict::GiveUp) {
                break;
            }
            if (verdict == ExpectedDigest::Verdict::TryAgain) {
                continue;
            }
        }
        if (told_early && !wanted.any()) {
            early->judged(true);
        }
        // The file is whole and right: a record of its ranges, which a server that ignored Range
        // can leave unfinished, must not outlive it.
        download::remove_resume_state(download::resume_state_path(*path));
        record.path = std::move(*path);
        break;
    }
    logger()->info("end download component {}", role);
    return record;
}

} // namespace installer
