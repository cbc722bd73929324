#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/tree_snapshot.hpp"
#include "install/bundle_swap.hpp"
#include "install/install_test_support.hpp"
#include "support/process.hpp"
#include "util/system_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using install_test::read_file;
using install_test::write_file;
using test_files::tree_snapshot;

// Quotes and a dollar sign: every path built from it must stay one literal path.
constexpr std::string_view name = "Tone \"Mill\" $HOME";

std::string bundle_name()
{
    return std::string(name) + ".app";
}

// Lists direct entries only, hidden ones included. A folder that does not exist gives the same
// empty set as an empty one, and the sorted set makes comparisons independent of directory order.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further newline `end` is npos; the count is then larger than the rest of the
        // text and substr cuts it to what is there.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The folder 7z unpacked into: it runs there and is told "-o.", and the line before names it.
fs::path unpacked_into(const test_log::LogCapture& log)
{
    // Exactly one of each line is accepted, so the capture must cover a single installation; the
    // loops therefore create a new one on each pass.
    const auto runs = log.starting_with("[online_installer][INFO] run installer: ");
    const std::string prefix = "[online_installer][INFO] unpacking into ";
    const auto lines = log.starting_with(prefix);
    if (runs.size() != 1 || runs[0].find(R"("-o.")") == std::string::npos || lines.size() != 1) {
        // ADD_FAILURE is used because the fatal assertions cannot return from a function with a
        // result. The empty path that follows also fails `is_staging_in`.
        ADD_FAILURE() << "not one \"run installer\" line with its \"unpacking into\" line";
        return {};
    }
    return lines[0].substr(prefix.size());
}

// `<folder>/.<name>.app.staging-` followed by mkdtemp's six characters.
::testing::AssertionResult is_staging_in(const fs::path& staging, const fs::path& folder)
{
    const std::string prefix = "." + bundle_name() + ".staging-";
    const std::string leaf = staging.filename().string();
    // The exact length matters as well as the prefix: five or seven characters after the dash are
    // rejected. The parent is compared as a path, so a staging folder deeper down does not count.
    if (staging.parent_path() == folder && leaf.starts_with(prefix) && leaf.size() == prefix.size() + 6) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << staging << " is not a staging folder in " << folder;
}

// The applications folder, the installer's cache, the stand-in pkexec first on PATH, and archives
// of the layouts a product archive may have.
class BundleSwap : public ::testing::Test {
protected:
    test_files::TempDir temp;
    fs::path apps = temp.path() / "Applications";
    fs::path cache = temp.path() / "cache";
    fs::path bundle = apps / bundle_name();
    test_programs::StandIns programs{temp.path() / "records"};
    fs::path pkexec_log = programs.record("pkexec");
    // Gives each test the setting that means an allowed dialog; tests that want a refusal put a
    // ScopedEnv of their own over it.
    test_env::ScopedEnv refuse_env{"PKEXEC_REFUSE", std::nullopt};

    void SetUp() override
    {
        // The downloads in the cache stay, whatever the bundle step does.
        write_file(cache / "product.7z", "download");
    }

    // A new bundle with an executable, a symbolic link and a file, as `folder`/`top`.
    static void make_bundle(const fs::path& folder, const std::string& top)
    {
        const fs::path contents = folder / top / "Contents";
        write_file(contents / "MacOS" / "tonemill", "#!/bin/sh\necho new\n");
        fs::permissions(contents / "MacOS" / "tonemill", fs::perms(0755));
        write_file(contents / "Info.plist", "<plist>new</plist>\n");
        // The link target is relative, so it still resolves to the bundle's own MacOS folder after
        // the bundle has been unpacked, copied or renamed.
        fs::create_directory_symlink("MacOS", contents / "Current");
    }

    // An archive of what `fill` puts into a fresh folder.
    fs::path archive_of(const std::string& label, const std::function<void(const fs::path&)>& fill)
    {
        // A label must be used once per test. The folder is not emptied first, so a repeated label
        // would mix the earlier content into the new archive.
        const fs::path source = temp.path() / "source" / label;
        fs::create_directories(source);
        fill(source);
        std::vector<std::string> entries;
        // Only the top-level names are collected, which puts them at the top level of the archive,
        // without the source folder around them.
        for (const auto& entry : fs::directory_iterator(source)) {
            entries.push_back(entry.path().filename().string());
        }
        const fs::path archive = temp.path() / "archives" / (label + ".7z");
        install_test::make_archive(source, entries, archive);
        return archive;
    }

    fs::path good_archive()
    {
        return archive_of("good", [](const fs::path& source) { make_bundle(source, bundle_name()); });
    }

    // Snapshot of what a successful installation must leave. The tree is built on the first call
    // and lies outside the applications folder and the cache, so it never shows up in their
    // listings.
    std::string new_bundle()
    {
        const fs::path expected = temp.path() / "expected";
        if (!fs::exists(expected)) {
            make_bundle(expected, bundle_name());
        }
        return tree_snapshot(expected / bundle_name());
    }

    void install_old_bundle()
    {
        write_file(bundle / "Contents" / "MacOS" / "tonemill", "old\n");
        // The new bundle has no such file. If the new tree were merged over the old one instead of
        // replacing it, this file would remain and the snapshots would differ.
        write_file(bundle / "Contents" / "old-only.txt", "old\n");
        fs::create_directory_symlink("MacOS", bundle / "Contents" / "Current");
    }

    // Tests that need a limit or another program change single members of `tools`; the others run
    // with its defaults.
    support::Result<void> replace(const fs::path& archive, const installer::InstallTools& tools = {})
    {
        return installer::replace_bundle(archive, apps, std::string(name), cache, tools);
    }

    // Each privileged command the stand-in pkexec ran, as its arguments.
    std::vector<std::vector<std::string>> privileged_commands()
    {
        std::vector<std::vector<std::string>> commands;
        for (const auto& line : lines_of(read_file(pkexec_log))) {
            // The record holds one argument per line without marks between commands, so the
            // shell's path is taken as the start of a command. Two runs thus give two vectors,
            // each with the shell at index 0.
            if (line == util::system_helper("sh")->string()) {
                commands.emplace_back();
            }
            if (commands.empty()) {
                // Reports a first line that is not the shell, then opens a command anyway so that
                // `back()` below has an element to work on.
                ADD_FAILURE() << "pkexec ran something else: " << line;
                commands.emplace_back();
            }
            commands.back().push_back(line);
        }
        return commands;
    }
};

TEST_F(BundleSwap, WithTheUsersRightsTheArchiveIsStagedBesideTheBundleAndSwappedInByRenames)
{
    const fs::path archive = good_archive();
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "an old bundle in place" : "no bundle yet");
        // On the first pass the applications folder does not exist at all, so the installation
        // also has to cope with creating it.
        fs::remove_all(apps);
        if (old) {
            install_old_bundle();
        }
        const test_log::LogCapture log;

        const auto replaced = replace(archive);

        ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
        EXPECT_EQ(tree_snapshot(bundle), new_bundle());
        // Equality with a single name also proves that neither a staging folder nor an old bundle
        // set aside is left behind.
        EXPECT_EQ(names_in(apps), std::set<std::string>{bundle_name()});
        EXPECT_EQ(names_in(cache), std::set<std::string>{"product.7z"});
        EXPECT_TRUE(is_staging_in(unpacked_into(log), apps));
        EXPECT_FALSE(fs::exists(pkexec_log));
    }
}

// Not allowed to write the applications folder, to remove something inside the old bundle, or to
// move the old bundle: copy (when staged elsewhere), old aside, new in place and old removal run
// as one command with administrator rights.
TEST_F(BundleSwap, WithoutTheUsersRightsTheWholeSwapIsOnePrivilegedCommand)
{
    struct Case {
        std::string what;
        std::function<void(installer::InstallTools&, const fs::path& apps, const fs::path& bundle)> limit;
        // Where the archive must be unpacked: true for the applications folder, false for the
        // cache.
        bool staged_beside;
    };
    const std::vector<Case> cases = {
        {"the applications folder is not writable",
         [](auto& tools, const fs::path& apps, const fs::path&) {
             // Only the applications folder itself is reported as unwritable, so staging beside
             // the bundle is ruled out and the cache is used.
             tools.may_write = [apps](const fs::path& folder) { return folder != apps; };
         },
         false},
        {"a folder inside the old bundle is not writable",
         [](auto& tools, const fs::path&, const fs::path& bundle) {
             // Staging beside the bundle still works here, but the old bundle's MacOS folder could
             // not be emptied by the user, so the swap needs administrator rights.
             tools.may_write = [bundle](const fs::path& folder) { return folder != bundle / "Contents" / "MacOS"; };
         },
         true},
        {"the old bundle may not be moved",
         [](auto& tools, const fs::path&, const fs::path& bundle) {
             // This limit shows only when the move is tried: the write checks keep their defaults,
             // and renames other than that of the old bundle are really carried out.
             tools.rename = [bundle](const fs::path& from, const fs::path& to) {
                 std::error_code error;
                 if (from == bundle) {
                     return std::make_error_code(std::errc::permission_denied);
                 }
                 fs::rename(from, to, error);
                 return error;
             };
         },
         true},
    };
    const fs::path archive = good_archive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(apps);
        // Commands recorded for an earlier case would otherwise be counted towards the single one
        // expected below.
        fs::remove(pkexec_log);
        install_old_bundle();
        installer::InstallTools tools;
        c.limit(tools, apps, bundle);
        const test_log::LogCapture log;

        const auto replaced = replace(archive, tools);

        ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
        EXPECT_EQ(tree_snapshot(bundle), new_bundle());
        EXPECT_EQ(names_in(apps), std::set<std::string>{bundle_name()});
        EXPECT_EQ(names_in(cache), std::set<std::string>{"product.7z"});
        const fs::path staging = unpacked_into(log);
        EXPECT_TRUE(is_staging_in(staging, c.staged_beside ? apps : cache));

        const auto commands = privileged_commands();
        // Fatal, like the size check after it, because the lines below index into the result.
        ASSERT_EQ(commands.size(), 1u);
        const auto& command = commands[0];
        ASSERT_EQ(command.size(), 10u);
        // After the shell and "-c" come the script at index 2 and its $0 at index 3, so indexes 4
        // to 9 are the script's $1 to $6. Paths handed over this way are not parsed as shell text,
        // which keeps the quotes and the dollar sign in the bundle's name literal.
        EXPECT_EQ(command[1], "-c");
        EXPECT_EQ(command[4], (staging / bundle_name()).string());
        EXPECT_EQ(command[5], bundle.string());
        EXPECT_EQ(fs::path(command[6]).parent_path(), apps);
        const std::string aside = fs::path(command[6]).filename().string();
        const std::string aside_prefix = "." + bundle_name() + ".old-";
        // The name set aside ends in eight characters, as in ".old-0123abcd"; the mending of
        // leftovers recognises the same form.
        EXPECT_TRUE(aside.starts_with(aside_prefix) && aside.size() == aside_prefix.size() + 8) << aside;
        // Root copies the staged tree wherever it lies, and gives it the old bundle's owner.
        EXPECT_TRUE(is_staging_in(command[7], apps));
        // The old bundle was created by this process, so its effective ids are the owner and group
        // to expect.
        EXPECT_EQ(command[8], std::to_string(::geteuid()));
        EXPECT_EQ(command[9], std::to_string(::getegid()));
    }
}

TEST_F(BundleSwap, ARefusedDialogFailsTheStepAndLeavesEverythingAsItWas)
{
    const fs::path archive = good_archive();
    test_env::ScopedEnv refuse("PKEXEC_REFUSE", "1");
    for (const bool apps_writable : {false, true}) {
        SCOPED_TRACE(apps_writable ? "staged beside the bundle" : "staged in the cache");
        fs::remove_all(apps);
        install_old_bundle();
        const std::string before = tree_snapshot(apps);
        installer::InstallTools tools;
        // The bundle is unwritable on both passes, which forces the privileged step even when the
        // applications folder is writable. The flag only decides where the archive is staged.
        tools.may_write = [this, apps_writable](const fs::path& folder) {
            return folder == apps ? apps_writable : folder != bundle;
        };

        const auto replaced = replace(archive, tools);

        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error().message(), "Error executing command as another user: Request dismissed");
        // The snapshot covers the whole applications folder, so a staging folder or a renamed old
        // bundle left there would fail the comparison too.
        EXPECT_EQ(tree_snapshot(apps), before);
        EXPECT_EQ(names_in(cache), std::set<std::string>{"product.7z"});
    }
}

TEST_F(BundleSwap, AnArchiveThatIsNotTheBundleAloneIsRefusedAndTheApplicationsFolderKept)
{
    // The bundle's name as error messages show it: in double quotes, with its inner quotes escaped
    // by a backslash and the dollar sign unchanged.
    const std::string quoted = R"("Tone \"Mill\" $HOME.app")";
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> fill;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"another bundle", [](const fs::path& source) { make_bundle(source, "Other.app"); },
         "the product archive holds \"Other.app\" at its top level instead of " + quoted + " alone"},
        {"the bundle and a stray file",
         [](const fs::path& source) {
             // The message lists names in byte order, so "README.txt" comes before "Tone", and in
             // the link case below the capital T comes before "elsewhere".
             make_bundle(source, bundle_name());
             write_file(source / "README.txt", "read me\n");
         },
         "the product archive holds \"README.txt\", " + quoted + " at its top level instead of " + quoted + " alone"},
        {"the bundle one folder down", [](const fs::path& source) { make_bundle(source / "dist", bundle_name()); },
         "the product archive holds \"dist\" at its top level instead of " + quoted + " alone"},
        {"a file of the bundle's name", [](const fs::path& source) { write_file(source / bundle_name(), "app\n"); },
         quoted + " in the product archive is not a folder"},
        {"a folder without Contents",
         [](const fs::path& source) { write_file(source / bundle_name() / "MacOS" / "tonemill", "x\n"); },
         quoted + " in the product archive has no Contents folder"},
        {"a link of the bundle's name",
         [](const fs::path& source) {
             // The link needs a real bundle to point to, and that target is a second top-level
             // entry. The refusal is therefore about the extra entry, not about the link.
             make_bundle(source / "elsewhere", bundle_name());
             fs::create_directory_symlink("elsewhere/" + bundle_name(), source / bundle_name());
         },
         "the product archive holds " + quoted + ", \"elsewhere\" at its top level instead of " + quoted + " alone"},
        // A Mac archiver's additions are passed over, but only beside the bundle itself.
        {"only what a Mac archiver adds",
         [](const fs::path& source) {
             write_file(source / "__MACOSX" / ("._" + bundle_name()), "resource fork\n");
             write_file(source / ".DS_Store", "finder\n");
         },
         "the product archive is empty; expected " + quoted + " at its top level"},
        {"many stray files",
         [](const fs::path& source) {
             // Twelve files, f10 to f21: the message names ten and counts the other 2. Starting at
             // 10 keeps all numbers two digits long, so name order equals number order.
             for (int i = 10; i < 22; ++i) {
                 write_file(source / ("f" + std::to_string(i)), "x");
             }
         },
         "the product archive holds \"f10\", \"f11\", \"f12\", \"f13\", \"f14\", \"f15\", \"f16\", \"f17\", \"f18\", "
         "\"f19\" and 2 more at its top level instead of " +
             quoted + " alone"},
    };
    int label = 0;
    for (const auto& c : cases) {
        const fs::path archive = archive_of("layout-" + std::to_string(label++), c.fill);
        for (const bool apps_writable : {true, false}) {
            SCOPED_TRACE(c.what + (apps_writable ? ", staged beside" : ", staged in the cache"));
            fs::remove_all(apps);
            install_old_bundle();
            // A neighbouring program that the snapshots include, to show that a refused archive
            // leaves other bundles alone as well.
            write_file(apps / "Other Program.app" / "Contents" / "x", "x");
            const std::string before = tree_snapshot(apps);
            installer::InstallTools tools;
            // False only for the applications folder, and only on the pass that stages in the
            // cache.
            tools.may_write = [this, apps_writable](const fs::path& folder) { return folder != apps || apps_writable; };

            const auto replaced = replace(archive, tools);

            ASSERT_FALSE(replaced.has_value());
            EXPECT_EQ(replaced.error().message(), c.message);
            EXPECT_EQ(tree_snapshot(apps), before);
            EXPECT_EQ(names_in(cache), std::set<std::string>{"product.7z"});
            // The layout is checked before administrator rights are requested, so the user sees no
            // dialog for an archive that is refused. The record is never created in this test and
            // needs no reset.
            EXPECT_FALSE(fs::exists(pkexec_log));
        }
    }
}

TEST_F(BundleSwap, WhatAMacArchiverAddsBesideTheBundleIsNeitherRefusedNorInstalled)
{
    const fs::path archive = archive_of("mac-made", [](const fs::path& source) {
        make_bundle(source, bundle_name());
        write_file(source / "__MACOSX" / ("._" + bundle_name()), "resource fork\n");
        write_file(source / ".DS_Store", "finder\n");
    });
    // Both ways into place are covered, because the additions must be left out by the user's
    // renames as well as by the privileged copy.
    for (const bool apps_writable : {true, false}) {
        SCOPED_TRACE(apps_writable ? "staged beside" : "staged in the cache");
        fs::remove_all(apps);
        fs::remove(pkexec_log);
        install_old_bundle();
        installer::InstallTools tools;
        tools.may_write = [this, apps_writable](const fs::path& folder) { return folder != apps || apps_writable; };

        const auto replaced = replace(archive, tools);

        ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
        EXPECT_EQ(tree_snapshot(bundle), new_bundle());
        EXPECT_EQ(names_in(apps), std::set<std::string>{bundle_name()});
    }
}

// Swapped in by the user's own renames, the old bundle waits aside until the installation is
// complete, so that a later failure can still put it back.
TEST_F(BundleSwap, TheOldBundleWaitsAsideUntilRemovedAndUndoPutsItBack)
{
    for (const bool undone : {true, false}) {
        SCOPED_TRACE(undone ? "undone" : "removed");
        fs::remove_all(apps);
        install_old_bundle();
        const std::string old = tree_snapshot(bundle);
        {
            // The stage is used directly, with its folder filled by hand instead of by unpacking,
            // to look at the state between `swap_in` and the final decision. The inner block ends
            // its lifetime before the last checks.
            auto stage = installer::begin_bundle_stage(apps, std::string(name), cache);
            ASSERT_TRUE(stage.has_value()) << stage.error().message();
            make_bundle(stage->folder(), bundle_name());
            ASSERT_TRUE(stage->swap_in().has_value());

            EXPECT_EQ(tree_snapshot(bundle), new_bundle());
            std::vector<std::string> asides;
            for (const auto& entry : names_in(apps)) {
                // The ending of the name is not known in advance, so the old bundle is found by
                // its prefix, and exactly one match is required.
                if (entry.starts_with("." + bundle_name() + ".old-")) {
                    asides.push_back(entry);
                }
            }
            ASSERT_EQ(asides.size(), 1u);
            EXPECT_EQ(tree_snapshot(apps / asides[0]), old);

            // The two calls are alternatives: `undo` brings the old bundle back under its name,
            // while `remove_replaced` gives it up for good.
            if (undone) {
                stage->undo();
            } else {
                stage->remove_replaced();
            }
        }
        // The stage is destroyed by now, so the single name expected below rules out its staging
        // folder as well as the old bundle set aside.
        EXPECT_EQ(tree_snapshot(bundle), undone ? old : new_bundle());
        EXPECT_EQ(names_in(apps), std::set<std::string>{bundle_name()});
    }
}

// A disk that fills up while 7z unpacks: the step says so, the staging folder goes so the space
// comes back, and the old bundle stays. The stand-in needs to mount a small file system.
TEST_F(BundleSwap, ADiskThatFillsUpDuringTheUnpackFailsAsDiskFullAndGivesTheSpaceBack)
{
    // Tries the mount in a mount namespace of its own, so it disappears with the process. The word
    // "sh" after the script fills $0 and the path arrives as $1, quoted.
    const auto probe = support::run_process(
        "unshare", {"--mount", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", temp.path().string()});
    if (!probe || probe->exit_code != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    const fs::path archive = archive_of("large", [](const fs::path& source) {
        make_bundle(source, bundle_name());
        // Pseudo-random bytes hardly compress, and 512 KiB is eight times the 64k mounted by the
        // probe. The fixed seed produces the same bytes on each run.
        std::string noise(512 * 1024, '\0');
        std::mt19937 random(7);
        for (auto& byte : noise) {
            byte = static_cast<char>(random());
        }
        write_file(source / bundle_name() / "Contents" / "samples.bin", noise);
    });
    install_old_bundle();
    const std::string before = tree_snapshot(apps);
    test_env::ScopedEnv real_7z("REAL_7Z", (support::executable_dir().value() / "7z").string());
    installer::InstallTools tools;
    tools.seven_zip = install_test::stand_ins / "7z-small-disk";
    const test_log::LogCapture log;

    const auto replaced = replace(archive, tools);

    ASSERT_FALSE(replaced.has_value());
    // The error names the bundle's final path, not the staging folder in which the space ran out.
    EXPECT_EQ(replaced.error().message(), support::disk_full_error(bundle.string()).message());
    EXPECT_EQ(tree_snapshot(apps), before);
    // Exactly one error line is expected, so the failure must not be logged a second time
    // elsewhere.
    EXPECT_EQ(log.starting_with("[online_installer][ERROR]"),
              std::vector<std::string>{"[online_installer][ERROR] Failed to run installer"});
}

// What an interrupted run leaves, and what the next run's start makes of it. Each entry is a
// folder holding a file "id" with its own name, so a restored bundle shows where it came from.
TEST_F(BundleSwap, LeftoversOfAnInterruptedRunAreMendedByTheirNamesOnly)
{
    const std::string app = bundle_name();
    const std::string aside = "." + app + ".old-0123abcd";
    const std::string staging = "." + app + ".staging-Ab12Cd";
    struct Case {
        std::string what;
        std::vector<std::string> apps_before;
        std::vector<std::string> cache_before;
        std::map<std::string, std::string> apps_after; // entry -> the id it holds
        std::set<std::string> cache_after;
    };
    // In the first case the bundle's "id" reads as the aside name, proving a restore; in the
    // second it reads as the bundle's own name, so the aside copy was dropped. The look-alikes
    // miss the pattern narrowly: seven or nine characters, a "g" outside the hexadecimal digits,
    // no leading dot, five characters, or a closing dash. In the cache an ".old-" name is kept
    // even when well formed.
    const std::vector<Case> cases = {
        {"killed between the two renames: the old bundle goes back", {aside}, {}, {{app, aside}}, {}},
        {"killed before the old copy was removed", {app, aside}, {}, {{app, app}}, {}},
        {"killed while unpacking beside the bundle", {app, staging}, {}, {{app, app}}, {}},
        {"killed while unpacking into the cache", {app}, {staging}, {{app, app}}, {}},
        {"everything at once", {aside, staging}, {staging}, {{app, aside}}, {}},
        {"names that only look alike are someone else's",
         {app, ".Other.app.old-0123abcd", "." + app + ".old-0123abc", "." + app + ".old-0123abcg",
          "." + app + ".old-0123abcd0", app + ".old-0123abcd", "." + app + ".staging-Ab12C",
          "." + app + ".staging-Ab12C-"},
         {"." + app + ".old-0123abcd", ".Other.app.staging-Ab12Cd"},
         {{app, app},
          {".Other.app.old-0123abcd", ".Other.app.old-0123abcd"},
          {"." + app + ".old-0123abc", "." + app + ".old-0123abc"},
          {"." + app + ".old-0123abcg", "." + app + ".old-0123abcg"},
          {"." + app + ".old-0123abcd0", "." + app + ".old-0123abcd0"},
          {app + ".old-0123abcd", app + ".old-0123abcd"},
          {"." + app + ".staging-Ab12C", "." + app + ".staging-Ab12C"},
          {"." + app + ".staging-Ab12C-", "." + app + ".staging-Ab12C-"}},
         {"." + app + ".old-0123abcd", ".Other.app.staging-Ab12Cd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(apps);
        // This also removes the download from SetUp, so the sets hold only what the case names.
        // With no cache entries the folder does not exist, and mending must accept that.
        fs::remove_all(cache);
        for (const auto& entry : c.apps_before) {
            write_file(apps / entry / "id", entry);
        }
        for (const auto& entry : c.cache_before) {
            write_file(cache / entry / "id", entry);
        }

        installer::mend_bundle_leftovers(bundle, cache);

        std::map<std::string, std::string> found;
        for (const auto& entry : names_in(apps)) {
            found[entry] = read_file(apps / entry / "id");
        }
        EXPECT_EQ(found, c.apps_after);
        EXPECT_EQ(names_in(cache), c.cache_after);
        EXPECT_FALSE(fs::exists(pkexec_log));
    }
}

// An old bundle set aside in a folder the user may not write goes back through the privileged
// swap; refused, it stays where it is for the next try.
TEST_F(BundleSwap, AnAsideBundleTheUserMayNotMoveBackIsRestoredWithAdministratorRights)
{
    const std::string aside = "." + bundle_name() + ".old-0123abcd";
    installer::InstallTools tools;
    // Every rename is refused, so the old bundle can return only through the privileged command.
    tools.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "allowed");
        fs::remove_all(apps);
        write_file(apps / aside / "Contents" / "id", "old");
        test_env::ScopedEnv refuse("PKEXEC_REFUSE", refused ? std::optional<std::string>("1") : std::nullopt);

        installer::mend_bundle_leftovers(bundle, cache, tools);

        // Refused, the only entry is still the aside name, ready for another attempt; allowed, it
        // is the bundle's name. The "id" file shows that the content is unchanged either way.
        EXPECT_EQ(names_in(apps), std::set<std::string>{refused ? aside : bundle_name()});
        EXPECT_EQ(read_file(apps / (refused ? aside : bundle_name()) / "Contents" / "id"), "old");
    }
}

} // namespace

// Leftovers are the user's own, or root's from an interrupted privileged step; never another's.
TEST_F(BundleSwap, OnlyTheUsersOwnLeftoversAndThoseOfThePrivilegedStepAreMended)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the leftovers other owners";
    }
    const std::string app = bundle_name();
    // All six names are well formed, with eight hexadecimal digits or six letters and digits at
    // the end, so that only the owner decides what happens to them.
    const std::string mine = "." + app + ".old-0000aaaa";
    const std::string others = "." + app + ".old-1111bbbb";
    const std::string roots = "." + app + ".old-2222cccc";
    const std::string my_staging = "." + app + ".staging-Mine01";
    const std::string other_staging = "." + app + ".staging-Other1";
    const std::string root_staging = "." + app + ".staging-Root01";
    const unsigned user = 12345;
    const auto make = [&](const std::string& entry, unsigned owner) {
        // Only the entry's folder changes owner; the "id" file inside keeps the one it was created
        // with. A failed assertion here leaves the lambda, not the test.
        write_file(apps / entry / "id", entry);
        ASSERT_EQ(::lchown((apps / entry).c_str(), owner, owner), 0);
    };
    installer::InstallTools tools;
    // The process runs as root, so the user whose leftovers are to be mended has to be stated
    // separately.
    tools.user = user;

    // With a bundle in place: the user's own go, root's and another user's stay.
    fs::remove_all(apps);
    write_file(apps / app / "id", app);
    make(mine, user);
    make(others, 4242);
    make(roots, 0);
    make(my_staging, user);
    make(other_staging, 4242);
    make(root_staging, 0);
    installer::mend_bundle_leftovers(bundle, cache, tools);
    EXPECT_EQ(names_in(apps), (std::set<std::string>{app, others, roots, other_staging, root_staging}));

    // No bundle: another user's old bundle is never taken for this one's; root's goes back.
    fs::remove_all(apps);
    make(others, 4242);
    make(roots, 0);
    installer::mend_bundle_leftovers(bundle, cache, tools);
    EXPECT_EQ(names_in(apps), (std::set<std::string>{app, others}));
    // The restored bundle carries the name of root's aside copy, which shows which of the two
    // candidates was taken.
    EXPECT_EQ(read_file(apps / app / "id"), roots);
}
