/*
 * Judges whether a signed feed is recent enough to use and falls back to the newest one seen
 * earlier when it is not. fresh_feed_trust installs a function that passes a response to judge,
 * which reads the feed's serial and expiry, loads the saved state on the first call, lets
 * choose_feed pick, and saves an accepted feed with a higher serial. Copies of that function share
 * one SharedState behind a mutex. judge does not check the signature of the feed it is handed, so
 * that has to happen before; the feed from the state file is verified here.
 */
#include "install/trust_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/log_target.hpp"
#include "parser/signed_feed.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "util/base64.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Beyond any real trust state, which holds one feed of at most 4 MiB in Base64.
constexpr off_t state_size_limit = 8 * 1024 * 1024;
// A server's clock this far from ours means one of the two is wrong, and a server rarely is.
constexpr std::chrono::hours clock_tolerance{24};

std::shared_ptr<spdlog::logger> logger()
{
    return support::log::get(log_target);
}

std::chrono::seconds days(std::optional<int> count)
{
    return std::chrono::days(count.value_or(0));
}

// The bound is exclusive. A feed that expires on 1 March at 12:00 with 10 days allowed is usable
// until just before 12:00 on 11 March; with no limit set, days adds 0 and the expiry itself is the
// bound.
bool usable(const parser::Freshness& freshness, const FreshnessRules& rules)
{
    return rules.now < freshness.expires + days(rules.max_feed_age_days);
}

std::string clock_note(const FeedOffer& offer, const FreshnessRules& rules)
{
    if (!offer.server_date) {
        return {};
    }
    // Subtracting the earlier time from the later gives the same positive distance for a clock
    // that is ahead and one that is behind. Exactly 24 hours apart still adds no note.
    const auto apart = *offer.server_date > rules.now ? *offer.server_date - rules.now : rules.now - *offer.server_date;
    if (apart <= clock_tolerance) {
        return {};
    }
    return fmt::format("; the server's clock says {}, so this machine's clock looks wrong",
                       parser::format_utc(*offer.server_date));
}

std::string host_of(std::string_view url)
{
    // The result goes into messages, so a URL that does not parse is shown whole rather than
    // failing the feed.
    const auto parsed = support::Url::parse(url);
    return parsed ? parsed->host() : std::string(url);
}

// The state one run's feeds share: loaded at the first feed, replaced by each newer one.
struct SharedState {
    // Guards the fields below except file, which is set before the state is shared and not changed
    // afterwards.
    std::mutex lock;
    std::optional<fs::path> file;
    bool loaded = false;
    std::optional<RememberedFeed> feed;
    // Set together with feed or empty together with it: choose_feed looks at this one alone, and
    // judge then reads feed without testing it.
    std::optional<parser::Freshness> freshness;
};

// The state from its file, kept only when its feed still verifies and is the serial it was saved as.
void load_once(SharedState& state, const parser::FeedTrust& trust)
{
    if (state.loaded) {
        return;
    }
    // Set before the file is read, so that a missing or damaged file is reported once and not
    // again at the next feed. The caller holds the lock.
    state.loaded = true;
    if (!state.file) {
        return;
    }
    auto loaded = load_trust_state(*state.file);
    if (loaded && !*loaded) {
        logger()->info("no trust state at {}; the feed is judged by the key built into this installer alone",
                       state.file->string());
        return;
    }
    std::optional<std::string> damage;
    std::optional<parser::Freshness> freshness;
    if (!loaded) {
        damage = loaded.error().message();
    } else if (auto verified = trust.verify((*loaded)->body); !verified) {
        damage = fmt::format("its feed does not verify: {}", verified.error());
    } else {
        auto read = parser::read_freshness(parser::split_signed_feed((*loaded)->body).document);
        // The serial in the file stands outside the signed feed, so it counts only when it equals
        // the one inside: a file that says 9 around a feed of serial 7 is dropped whole.
        if (!read || read->serial != (*loaded)->serial) {
            damage = "its feed is not the serial it was kept as";
        } else {
            freshness = *read;
        }
    }
    if (damage) {
        logger()->error(
            "the trust state {} is damaged ({}); it is replaced, and the feed is judged by the key built "
            "into this installer alone",
            state.file->string(), *damage);
        // feed and freshness stay empty, so the next accepted feed is stored whatever its serial
        // and replaces the damaged file.
        return;
    }
    state.feed = std::move(**loaded);
    state.freshness = freshness;
}

support::Result<std::string> judge(SharedState& state, const parser::FeedTrust& trust, std::string_view url,
                                   const parser::UrlResponse& response, const FreshnessRules& rules)
{
    const std::string& body = *response.body;
    auto freshness = parser::read_freshness(parser::split_signed_feed(body).document);
    if (!freshness) {
        return support::fail(support::FailureKind::signature, "{}", freshness.error());
    }
    FeedOffer offer{.host = host_of(url), .freshness = *freshness, .server_date = std::nullopt};
    if (const auto date = response.head.header("Date")) {
        offer.server_date = parser::parse_http_date(*date);
    }
    // Held until the save is done. Without it, two feeds judged at once could both compare with
    // the old serial, and the lower one could be written last.
    std::lock_guard guard(state.lock);
    load_once(state, trust);
    const auto choice = choose_feed(offer, state.freshness, rules);
    if (!choice) {
        return std::unexpected(choice.error());
    }
    if (*choice == FeedChoice::remembered) {
        return state.feed->body;
    }
    // An equal serial is returned but not stored again. With 7 remembered, an offered 7 leaves
    // memory and file as they are, and an 8 replaces both.
    if (!state.freshness || freshness->serial > state.freshness->serial) {
        state.feed = RememberedFeed{freshness->serial, body};
        state.freshness = *freshness;
        if (state.file) {
            if (auto saved = save_trust_state(*state.file, *state.feed); !saved) {
                // The run goes on with what it has; the next one judges by the older state.
                logger()->error("cannot keep the trust state: {}", saved.error());
            }
        }
    }
    return body;
}

} // namespace

fs::path trust_state_file(const fs::path& data_dir)
{
    // A root run trusts nothing a user could have written, so it keeps a state of its own.
    return data_dir / (::geteuid() == 0 ? "trust-state-root.json" : "trust-state.json");
}

support::Result<std::optional<RememberedFeed>> load_trust_state(const fs::path& file)
{
    // With O_NOFOLLOW, a link as the last part of the path makes the open fail with an error other
    // than ENOENT, so it is reported as damage and not taken for a first run without a file.
    support::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return support::fail("cannot open it: {}", std::system_category().message(errno));
    }
    // The checks use the open descriptor and not the path, so they hold for the very file that is
    // read below, even if the path is replaced meanwhile.
    struct stat status{};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return support::fail("it is not a regular file");
    }
    // Write permission is what counts: mode 0644 passes, 0664 does not.
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return support::fail("another user than this run's may have written it");
    }
    // Checked before the buffer is allocated, as the size decides how much memory is taken. 4 MiB
    // become about 5.3 MiB in Base64, well under the limit.
    if (status.st_size > state_size_limit) {
        return support::fail("it is larger than any trust state");
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::read(descriptor.get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 here means the file became shorter after fstat, and a partial text is not
        // parsed. An empty file skips the loop and fails as JSON below.
        if (count <= 0) {
            return support::fail("cannot read it");
        }
        done += static_cast<std::size_t>(count);
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is_object rejects.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    // The order matters: indexing a constant document by a key it lacks is undefined, so contains
    // comes first. A negative or fractional serial is refused too.
    if (!document.is_object() || !document.contains("serial") || !document["serial"].is_number_unsigned() ||
        !document.contains("feed") || !document["feed"].is_string()) {
        return support::fail("it is not a trust state");
    }
    auto body = util::decode_base64(document["feed"].get<std::string>());
    if (!body) {
        return support::fail("its feed is not Base64");
    }
    return RememberedFeed{document["serial"].get<std::uint64_t>(), std::move(*body)};
}

support::Result<void> save_trust_state(const fs::path& file, const RememberedFeed& feed)
{
    // Base64 keeps the body byte for byte, as its signature needs, and spares dump from text that
    // is not valid UTF-8, on which it would throw.
    const nlohmann::json document = {{"serial", feed.serial}, {"feed", util::encode_base64(feed.body)}};
    // The first feed may come before anything else has made the data folder.
    std::error_code error;
    // The error is not looked at here; if the folder is still missing, the write below fails and
    // reports it.
    fs::create_directories(file.parent_path(), error);
    return support::write_file_atomically(file, document.dump() + "\n", 0600);
}

support::Result<FeedChoice> choose_feed(const FeedOffer& offer, const std::optional<parser::Freshness>& remembered,
                                        const FreshnessRules& rules)
{
    const auto& offered = offer.freshness;
    // Tested before the offer's expiry, so that a lower serial is refused even when that feed is
    // still valid. With 7 remembered, an offered 5 leads to the remembered feed or to a rollback
    // failure, never to the 5.
    if (remembered && offered.serial < remembered->serial) {
        if (usable(*remembered, rules)) {
            logger()->info("stale feed from {}: serial {}, older than the {} seen before, which is used", offer.host,
                           offered.serial, remembered->serial);
            return FeedChoice::remembered;
        }
        return support::fail(support::FailureKind::rollback,
                             "the feed from {} has the serial {}, lower than the {} seen before, whose feed expired at "
                             "{}; a feed older than one seen is never taken",
                             offer.host, offered.serial, remembered->serial, parser::format_utc(remembered->expires));
    }
    if (rules.now < offered.expires) {
        logger()->info("feed from {}: serial {}, expires {}", offer.host, offered.serial,
                       parser::format_utc(offered.expires));
        return FeedChoice::offered;
    }
    // The offer has expired at this point, so it can be usable only through a positive number of
    // days; that is why max_feed_age_days can be read below without a test.
    if (usable(offered, rules)) {
        logger()->info("the feed from {} expired at {}; taken under the policy's maxFeedAgeDays {}", offer.host,
                       parser::format_utc(offered.expires), *rules.max_feed_age_days);
        return FeedChoice::offered;
    }
    // Reached when the offer's serial is equal or higher but its time is over. The remembered feed
    // can still serve if it was given a later expiry than the newer one.
    if (remembered && usable(*remembered, rules)) {
        logger()->info("the feed from {} expired at {}; the one seen before, serial {}, is used until {}", offer.host,
                       parser::format_utc(offered.expires), remembered->serial,
                       parser::format_utc(remembered->expires));
        return FeedChoice::remembered;
    }
    return support::fail(support::FailureKind::feed,
                         "the feed from {} expired at {}, and this machine's clock says it is {}{}", offer.host,
                         parser::format_utc(offered.expires), parser::format_utc(rules.now), clock_note(offer, rules));
}

parser::FeedTrust fresh_feed_trust(parser::FeedTrust trust, std::optional<fs::path> state_file,
                                   std::optional<int> max_feed_age_days, std::function<sys_seconds()> clock)
{
    if (!trust.signed_release()) {
        return trust;
    }
    // Shared by pointer, because copying the function copies its captures: separate states would
    // each load the file and miss what the others have seen.
    auto state = std::make_shared<SharedState>();
    state->file = std::move(state_file);
    // verify is a copy taken before fresh is replaced, so the function holds no reference to the
    // trust it is stored in, which may be moved or destroyed.
    trust.fresh = [state, verify = trust, max_feed_age_days, clock = std::move(clock)](
                      std::string_view url, const parser::UrlResponse& response) -> support::Result<std::string> {
        // The clock is read for each feed, so in a long run a feed is judged by the time it
        // arrives.
        return judge(*state, verify, url, response, FreshnessRules{clock(), max_feed_age_days});
    };
    return trust;
}

parser::FeedTrust fresh_feed_trust(parser::FeedTrust trust, const Run& run)
{
    std::optional<fs::path> file;
    // Without a data folder the file stays unset, and the serials seen are remembered in memory
    // for this run only.
    if (run.data_dir) {
        file = trust_state_file(*run.data_dir);
    }
    return fresh_feed_trust(std::move(trust), std::move(file), run.policy.max_feed_age_days, [] {
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    });
}

} // namespace installer
