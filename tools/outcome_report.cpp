/*
 * Turns a stream of JSON outcome reports into counters per release and prints them as text, with a
 * verdict on whether the newest release fails too much more than its predecessor. report_command
 * parses the words, opens the file and hands it to summarize_outcomes; format_outcomes renders the
 * resulting summary and asks halt_signal for the verdict. Both order releases through
 * ordered_releases, which leaves out the "unknown" bucket, so that bucket is printed last and
 * takes no part in the comparison. The threshold is a share inside the code but points on the
 * command line and in the text.
 */
#include "tools/outcome_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/bundle_version.hpp"

namespace publish {
namespace {

// Missing, negative, fractional and non-numeric values all become 0, so a malformed size costs its
// share of the sum but does not throw.
std::uint64_t count_of(const nlohmann::json& value)
{
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

// An absent key and a key holding something other than a string both give `otherwise`; callers
// cannot tell them apart.
std::string text_of(const nlohmann::json& report, const char* key, std::string_view otherwise)
{
    const auto found = report.find(key);
    return found != report.end() && found->is_string() ? found->get<std::string>() : std::string(otherwise);
}

// Oldest first; versions that cannot be ordered go by their text, before the rest.
std::vector<std::string> ordered_releases(const OutcomeSummary& summary)
{
    std::vector<std::string> releases;
    for (const auto& [release, funnel] : summary.releases) {
        if (release != "unknown") {
            releases.push_back(release);
        }
    }
    std::ranges::stable_sort(releases, [](const std::string& a, const std::string& b) {
        // No value means the pair cannot be ordered as versions; plain text order then decides.
        const auto order = util::compare_versions(a, b);
        return order ? *order < 0 : a < b;
    });
    return releases;
}

double failure_rate(const Funnel& funnel)
{
    // 3 failures in 40 runs give 0.075. The zero check matters for summaries not built by
    // summarize_outcomes, which starts a run in every funnel it creates.
    return funnel.started == 0 ? 0.0 : static_cast<double>(funnel.failed) / static_cast<double>(funnel.started);
}

} // namespace

OutcomeSummary summarize_outcomes(std::istream& lines)
{
    OutcomeSummary summary;
    for (std::string line; std::getline(lines, line);) {
        // Blank lines, including the lone \r that CRLF files leave behind, are skipped without
        // counting as unreadable.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        // With exceptions turned off, broken JSON yields a discarded value; that is not an object,
        // so the check below counts it as unreadable.
        const auto report = nlohmann::json::parse(line, nullptr, false);
        if (!report.is_object() || !report.contains("result") || !report["result"].is_string()) {
            ++summary.unreadable;
            continue;
        }
        const std::string result = report["result"].get<std::string>();
        const auto version = report.find("version");
        const bool feed_read = version != report.end() && version->is_string();
        // The first report of a release creates its zeroed funnel here. Everything that can reject
        // a line must stay above, or rejected lines would leave empty releases behind.
        Funnel& funnel = summary.releases[feed_read ? version->get<std::string>() : "unknown"];
        ++funnel.started;
        funnel.feed_read += feed_read ? 1 : 0;
        const auto phases = report.find("phases");
        // A failed run counts as downloaded if its phases have an "Installing" key, whatever the
        // value; a success counts even without phases.
        const bool downloaded =
            result == "success" || (phases != report.end() && phases->is_object() && phases->contains("Installing"));
        funnel.downloaded += downloaded ? 1 : 0;
        funnel.installed += result == "success" ? 1 : 0;
        const auto running = report.find("appRunning");
        // The type is checked first because get<bool>() throws on anything but a boolean.
        funnel.app_started += running != report.end() && running->is_boolean() && running->get<bool>() ? 1 : 0;
        if (result != "success") {
            ++funnel.failed;
            // Any result other than "success" is a failure. "interrupted" wins over a failureKind
            // in the same report; other failures without a kind are grouped as "unclassified".
            ++summary.failure_kinds[result == "interrupted" ? "interrupted"
                                                            : text_of(report, "failureKind", "unclassified")];
        }
        if (result == "success" && text_of(report, "plan", "") == "differential") {
            const auto& bytes = report.value("bytes", nlohmann::json::object());
            const std::uint64_t fetched = bytes.is_object() ? count_of(bytes.value("objects", nlohmann::json())) +
                                                                  count_of(bytes.value("patches", nlohmann::json()))
                                                            : 0;
            const std::uint64_t whole = count_of(report.value("archiveSize", nlohmann::json()));
            // Guards the unsigned subtraction: an archive of 100 with 30 fetched saves 70, while a
            // missing size (0) or a larger fetch adds 0 instead of wrapping around.
            summary.bytes_saved += whole > fetched ? whole - fetched : 0;
        }
    }
    return summary;
}

std::optional<HaltSignal> halt_signal(const OutcomeSummary& summary, double threshold)
{
    const auto releases = ordered_releases(summary);
    // A lone release has nothing to be compared with, and the index size() - 2 below needs two
    // entries.
    if (releases.size() < 2) {
        return std::nullopt;
    }
    const std::string& newest = releases.back();
    const std::string& previous = releases[releases.size() - 2];
    const double rate = failure_rate(summary.releases.at(newest));
    const double previous_rate = failure_rate(summary.releases.at(previous));
    // The difference is absolute, not relative, and must exceed the threshold: with 0.05, a rise
    // from 0.04 to 0.12 signals a halt, one from 0.04 to 0.08 does not.
    if (rate - previous_rate <= threshold) {
        return std::nullopt;
    }
    return HaltSignal{newest, previous, rate, previous_rate};
}

std::string format_outcomes(const OutcomeSummary& summary, double threshold)
{
    std::string text;
    auto releases = ordered_releases(summary);
    // Appended after the sorting, so it stays the last line.
    if (summary.releases.contains("unknown")) {
        releases.emplace_back("unknown");
    }
    for (const auto& release : releases) {
        const Funnel& funnel = summary.releases.at(release);
        text +=
            fmt::format("release {}: started {}, feed read {}, downloaded {}, installed {}, app started {}\n", release,
                        funnel.started, funnel.feed_read, funnel.downloaded, funnel.installed, funnel.app_started);
    }
    // Copied out because a map cannot be sorted by value. The map's order by name survives the
    // stable sort, so kinds with equal counts are listed alphabetically.
    std::vector<std::pair<std::string, std::uint64_t>> kinds(summary.failure_kinds.begin(),
                                                             summary.failure_kinds.end());
    // Most frequent first: what to look at first.
    std::ranges::stable_sort(kinds, [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string listed;
    for (const auto& [kind, count] : kinds) {
        listed += fmt::format("{}{} {}", listed.empty() ? "" : ", ", kind, count);
    }
    text += fmt::format("failures: {}\n", listed.empty() ? "none" : listed);
    text += fmt::format("bytes saved by differential updates: {}\n", summary.bytes_saved);
    if (summary.unreadable > 0) {
        text += fmt::format("lines that are no report: {}\n", summary.unreadable);
    }
    if (const auto halt = halt_signal(summary, threshold)) {
        text +=
            fmt::format("halt: {} fails {:.1f}% of runs, {} {:.1f}%: more than {:.1f} points worse\n", halt->release,
                        halt->rate * 100, halt->previous, halt->previous_rate * 100, threshold * 100);
    } else {
        text += fmt::format("halt: no (threshold {:.1f} points)\n", threshold * 100);
    }
    return text;
}

// Returns 0 once the report is printed, even when it says to halt, 1 when the file cannot be
// opened and 2 for bad words. `usage` must end in a null character, since its data() is printed
// with %s.
int report_command(std::span<char* const> words, std::string_view usage)
{
    double threshold = 0.05;
    std::optional<std::string> events;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // As the last word, --threshold has no value and falls through to the "unexpected" branch.
        if (word == "--threshold" && i + 1 < words.size()) {
            const std::string_view value = words[++i];
            // strtod rather than from_chars: not every standard library reads floating point with it.
            const std::string text(value);
            char* end = nullptr;
            errno = 0;
            // strtod reports range errors only through errno, which is why it is cleared first. An
            // empty value becomes -1 and so fails the range check.
            const double points = text.empty() ? -1 : std::strtod(text.c_str(), &end);
            // The end check refuses trailing text such as "5x". The range is tested in negated
            // form so that NaN, which strtod accepts, is refused too.
            if (errno != 0 || end != text.c_str() + text.size() || !(points >= 0 && points <= 100)) {
                std::fprintf(stderr, "installer-feed: --threshold takes points from 0 to 100, not %.*s\n%s",
                             static_cast<int>(value.size()), value.data(), usage.data());
                return 2;
            }
            // Points become a share: 5 turns into 0.05, the unit halt_signal compares in.
            threshold = points / 100;
        } else if (!events && !word.starts_with("--")) {
            // Only the first plain word is taken as the file; a second one is reported as
            // unexpected.
            events = std::string(word);
        } else {
            std::fprintf(stderr, "installer-feed: report: unexpected %.*s\n%s", static_cast<int>(word.size()),
                         word.data(), usage.data());
            return 2;
        }
    }
    if (!events) {
        std::fprintf(stderr, "installer-feed: report: the file of reports is missing\n%s", usage.data());
        return 2;
    }
    std::ifstream file(*events, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "installer-feed: cannot read %s\n", events->c_str());
        return 1;
    }
    const auto summary = summarize_outcomes(file);
    std::fputs(format_outcomes(summary, threshold).c_str(), stdout);
    return 0;
}

} // namespace publish
