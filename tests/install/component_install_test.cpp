/*
 * Runs the component installer and the manifest writer against real archives in a temporary
 * folder, then inspects what is on disk, what was logged and which events were sent. The usual
 * path is to build a zip in the cache folder, describe it in a record, pass the records to the
 * installer and, in some tests, pass the same records to the manifest writer. The writer looks at
 * the component folder to choose a location, so it runs after installation where that location
 * matters. Failure tests first plant older content and then check that it survived. Tests that
 * change process-wide settings such as the umask or the file size limit put them back before
 * asserting.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "install/component_install.hpp"
#include "install/install_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using install_test::make_archive;
using install_test::read_file;
using install_test::write_file;
using installer::LocalComponent;
using test_files::names_in;

// GoogleTest builds a new fixture for each test, so folders and recorded events don't carry over
// between tests. Loops inside a single test share them, and therefore clear the component folder
// or use a local sink where a fresh start matters.
class ComponentInstall : public ::testing::Test {
protected:
    // A zip in the cache folder holding the folder `top` with one file whose text is `text`.
    std::string zip_of_folder(const std::string& archive_name, const std::string& top, const std::string& text)
    {
        // The source tree is kept apart by archive name, so files written for one archive can't
        // slip into another one that has the same top folder.
        const fs::path source = temp.path() / "source" / archive_name;
        write_file(source / top / "file.txt", text);
        const fs::path archive = cache / archive_name;
        make_archive(source, {top}, archive);
        return archive.string();
    }

    // The version is derived from the size, so two records of one role can be told apart: size 2
    // gives version "1.0.2". The digest is made-up text, and installation still succeeds with it,
    // so the digest is not checked at this stage. `archive` must name a file on disk if the record
    // is to be installed.
    LocalComponent record(const std::string& role, std::uint64_t size, const std::string& archive)
    {
        return LocalComponent{role, "1.0." + std::to_string(size), size, "md5-of-" + role, archive};
    }

    // Declared before the two paths because members are initialized in declaration order and both
    // initializers call `temp.path()`.
    test_files::TempDir temp;
    fs::path cache = temp.path() / "installer-cache";
    // Sits one level below "data", so tests can put a manifest beside the component folder and
    // notice anything that reaches its parent.
    fs::path component_dir = temp.path() / "data" / "com.vellora.tonemill";
    install_test::RecordingSink sink;

    void SetUp() override { fs::create_directories(component_dir); }
};

// Progress is the share of bytes belonging to the components before the current one, scaled to 90.
// An event therefore marks the start of a component, and the first one reports 0 when the total is
// not zero.
TEST_F(ComponentInstall, UnpacksEachArchiveDeletesItAndReportsProgressOnANinetyScale)
{
    struct Case {
        std::vector<std::uint64_t> sizes;
        std::vector<std::optional<double>> progress; // absent: null
        std::uint64_t total;
    };
    // With sizes 10, 10 and 20 the total is 40: the second event gives 10 / 40 * 90 = 22.5 and the
    // third gives 20 / 40 * 90 = 45. When the sizes add up to 0 there is no ratio to compute, and
    // null is expected instead of a number.
    const std::vector<Case> cases = {
        {{30, 70}, {0.0, 27.0}, 100},
        {{0, 0}, {std::nullopt, std::nullopt}, 0},
        {{10, 10, 20}, {0.0, 22.5, 45.0}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        // Hides the fixture's sink so the event count starts at zero for each case; a shared sink
        // would still hold the events of the cases before.
        install_test::RecordingSink sink;
        std::vector<LocalComponent> components;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string role = "part" + std::to_string(i);
            // Role, top folder and file text are the same string, which lets the checks below find
            // the unpacked file and its expected text from the role alone.
            components.push_back(record(role, c.sizes[i], zip_of_folder(role + ".zip", role, role)));
        }
        ASSERT_TRUE(installer::install_components(components, component_dir, sink).has_value());

        const auto events = sink.events();
        // Must stop the test on a mismatch, because the loop below indexes `events` by component
        // position.
        ASSERT_EQ(events.size(), components.size());
        for (std::size_t i = 0; i < components.size(); ++i) {
            const auto& payload = events[i].payload;
            EXPECT_EQ(events[i].name, "install_state_changed");
            EXPECT_EQ(payload["state"], "Installing");
            EXPECT_EQ(payload["role"], components[i].role);
            if (c.progress[i]) {
                EXPECT_NEAR(payload["progress"].get<double>(), *c.progress[i], 1e-9);
            } else {
                EXPECT_TRUE(payload["progress"].is_null());
            }
            EXPECT_EQ(payload["total_bytes"], c.total);
            EXPECT_EQ(read_file(component_dir / components[i].role / "file.txt"), components[i].role);
            EXPECT_FALSE(fs::exists(*components[i].path));
        }
    }
}

// Having nothing to install is a success, and the manifest is then an object without members, not
// an array or an empty file.
TEST_F(ComponentInstall, EmptyListSendsNoEventAndTheManifestIsAnEmptyObject)
{
    ASSERT_TRUE(installer::install_components({}, component_dir, sink).has_value());
    EXPECT_TRUE(sink.events().empty());

    const fs::path manifest = temp.path() / "data" / "componments.json";
    ASSERT_TRUE(installer::write_components_json(manifest, component_dir, {}).has_value());
    EXPECT_EQ(read_file(manifest), "{}");
}

TEST_F(ComponentInstall, ReplacesWhatAnEarlierRunLeftUnderTheRoleOnceTheNewOneIsUnpacked)
{
    // Neither planted file is in the archive. The one under "effects" must vanish because that
    // folder is replaced, while "other" belongs to a role that is not being installed.
    write_file(component_dir / "effects" / "stale.txt", "from the last run");
    write_file(component_dir / "other" / "kept.txt", "another role");
    const auto archive = zip_of_folder("effects.zip", "effects", "new");
    test_log::LogCapture log;

    ASSERT_TRUE(installer::install_components({record("effects", 5, archive)}, component_dir, sink).has_value());

    EXPECT_FALSE(fs::exists(component_dir / "effects" / "stale.txt"));
    EXPECT_EQ(read_file(component_dir / "effects" / "file.txt"), "new");
    EXPECT_TRUE(fs::exists(component_dir / "other" / "kept.txt"));
    // The order matters as much as the text: the old folder goes after extraction has succeeded,
    // so a bad archive can't cost the installed component, and the zip is deleted last.
    const std::vector<std::string> expected = {
        "[online_installer][INFO] Extracting file: " + archive + " to \"" + component_dir.string() + "\"",
        "[online_installer][DEBUG] Extracted file",
        "[online_installer][DEBUG] removing old component dir: effects",
        "[online_installer][DEBUG] Removed zip file",
    };
    EXPECT_EQ(log.starting_with("[online_installer]"), expected);
    // Nothing of the staging is left beside the components.
    EXPECT_EQ(names_in(component_dir), (std::vector<std::string>{"effects", "other"}));
}

// A role becomes a folder name that gets replaced, so a role leading elsewhere could delete
// unrelated data. The check has to come before extraction, as shown by the archive staying in
// place and "evil" never appearing.
TEST_F(ComponentInstall, RefusesARoleThatIsNotOneFileNameBeforeTouchingAnything)
{
    // What a role of ".." or "a/.." would reach if it were used as a name.
    write_file(temp.path() / "data" / "componments.json", "{}");
    write_file(component_dir / "a" / "kept.txt", "kept");
    const auto archive = zip_of_folder("evil.zip", "evil", "payload");

    // Joined to the component folder, "" and "." mean that folder itself, "a/.." leads back to it,
    // ".." is its parent, and "/tmp" discards the left side entirely because it is absolute. One
    // archive serves the whole loop, since a refusal leaves it untouched.
    for (const std::string role : {"", ".", "..", "a/..", "../data", "/tmp"}) {
        SCOPED_TRACE(role);
        const auto result = installer::install_components({record(role, 1, archive)}, component_dir, sink);
        ASSERT_FALSE(result.has_value());
        // The role is searched for with its quotes, so the empty role still has something to
        // match: a pair of quotes.
        EXPECT_NE(result.error().message().find("\"" + role + "\""), std::string::npos) << result.error().message();
        EXPECT_TRUE(fs::exists(archive));
        EXPECT_TRUE(fs::exists(temp.path() / "data" / "componments.json"));
        EXPECT_TRUE(fs::exists(component_dir / "a" / "kept.txt"));
        EXPECT_FALSE(fs::exists(component_dir / "evil"));
    }
}

// Installer and manifest writer have to agree on the final name: the first renames the unpacked
// folder, and the second must point to the result.
TEST_F(ComponentInstall, NodeModulesTmpBecomesTheAsarAndTheManifestPointsThere)
{
    struct Case {
        std::string role;
        std::string top;           // what the archive holds at its top level
        std::string present_after; // relative to the component folder
        std::string manifest_path_end;
    };
    // The rename needs both the exact role "node_modules" and the "_tmp" folder. A plain
    // node_modules folder keeps its name and the manifest follows it. With the capitalized role
    // nothing is renamed, and the manifest path is simply the role's name.
    const std::vector<Case> cases = {
        {"node_modules", "node_modules.asar_tmp", "node_modules.asar/file.txt", "/node_modules.asar"},
        {"node_modules", "node_modules", "node_modules/file.txt", "/node_modules"},
        {"Node_modules", "node_modules.asar_tmp", "node_modules.asar_tmp/file.txt", "/Node_modules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role + " holding " + c.top);
        // Clears the previous case's result; a leftover node_modules.asar could otherwise
        // influence the path chosen for the plain folder.
        fs::remove_all(component_dir);
        fs::create_directories(component_dir);
        const auto archive = zip_of_folder(c.top + ".zip", c.top, "asar");
        const std::vector<LocalComponent> components = {record(c.role, 4, archive)};

        ASSERT_TRUE(installer::install_components(components, component_dir, sink).has_value());
        EXPECT_EQ(read_file(component_dir / c.present_after), "asar");

        const fs::path manifest = temp.path() / "componments.json";
        ASSERT_TRUE(installer::write_components_json(manifest, component_dir, components).has_value());
        const auto json = nlohmann::json::parse(read_file(manifest));
        EXPECT_TRUE(json[c.role]["path"].get<std::string>().ends_with(c.manifest_path_end)) << json.dump();
    }
}

TEST_F(ComponentInstall, SameRoleTwiceUnpacksBothInOrderAndTheManifestKeepsTheSecond)
{
    // The second archive is built by hand because `zip_of_folder` always writes file.txt. With a
    // different file name, a replaced folder can be told from a merged one: file.txt must be gone
    // afterwards.
    const auto first = zip_of_folder("first.zip", "effects", "first");
    const fs::path second_source = temp.path() / "source" / "second";
    write_file(second_source / "effects" / "only-in-second.txt", "second");
    make_archive(second_source, {"effects"}, cache / "second.zip");
    const std::vector<LocalComponent> components = {record("effects", 1, first),
                                                    record("effects", 2, (cache / "second.zip").string())};

    ASSERT_TRUE(installer::install_components(components, component_dir, sink).has_value());
    EXPECT_FALSE(fs::exists(component_dir / "effects" / "file.txt"));
    EXPECT_TRUE(fs::exists(component_dir / "effects" / "only-in-second.txt"));

    const fs::path manifest = temp.path() / "componments.json";
    ASSERT_TRUE(installer::write_components_json(manifest, component_dir, components).has_value());
    // Version "1.0.2" and size 2 come from the second record. The comparison is on the exact text,
    // so it also fixes the member order and the absence of spaces, and shows that "effects"
    // appears once.
    const std::string expected =
        R"({"effects":{"role":"effects","version":"1.0.2","size":2,"md5":"md5-of-effects","path":")" +
        (component_dir / "effects").string() + R"("}})";
    EXPECT_EQ(read_file(manifest), expected);
}

// The bad archive comes first in the list, so the untouched later archive shows that the run ends
// at the first failure instead of skipping to the next component.
TEST_F(ComponentInstall, StopsAtAnArchiveThatCannotBeUnpackedAndLeavesItAndTheRest)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // The first three are refused with a format or read error, before 7z reports anything. The
    // explicit length of 10 is needed because the gzip bytes contain zeros, and a plain C string
    // would end after three bytes. "PK\x03" is a byte short of a four-byte zip signature, hence
    // the read error instead of the format one.
    const std::vector<Case> cases = {
        {"gzip.zip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), "Unknown file format."},
        {"empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "Unknown file format."},
        {"short.zip", "PK\x03", "failed to fill whole buffer"},
        // A real 7z run that fails part-way: the component is not installed.
        {"corrupt.zip", install_test::corrupt_zip(temp.path() / "source", "broken"), "7z exited with code 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(component_dir);
        fs::create_directories(component_dir);
        // What an earlier run installed under the role stays whole.
        write_file(component_dir / "broken" / "a-first.txt", "installed\n");
        // Has a name of its own so that its survival shows the old folder was neither replaced nor
        // emptied.
        write_file(component_dir / "broken" / "installed-only.txt", "installed\n");
        write_file(cache / c.name, c.bytes);
        const auto later = zip_of_folder("later.zip", "later", "later");
        const std::vector<LocalComponent> components = {record("broken", 1, (cache / c.name).string()),
                                                        record("later", 1, later)};
        // Created inside the loop because the final check expects exactly one failure line, which
        // must belong to this case.
        test_log::LogCapture lines;

        const auto result = installer::install_components(components, component_dir, sink);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_TRUE(fs::exists(cache / c.name));
        EXPECT_TRUE(fs::exists(later));
        // Rules out three things at once: the later component being installed, a staging folder
        // left behind, and the old component being removed.
        EXPECT_EQ(names_in(component_dir), std::vector<std::string>{"broken"});
        EXPECT_EQ(names_in(component_dir / "broken"), (std::vector<std::string>{"a-first.txt", "installed-only.txt"}));
        EXPECT_EQ(read_file(component_dir / "broken" / "a-first.txt"), "installed\n");
        const std::vector<std::string> failed = {"[online_installer][INFO] Failed to extract file: " +
                                                 (cache / c.name).string()};
        EXPECT_EQ(lines.starting_with("[online_installer][INFO] Failed"), failed);
    }
}

TEST_F(ComponentInstall, ManifestIsCompactOneMemberPerRoleWithTheInstalledLocation)
{
    // The first record's cache path must not reach the manifest, which gives the installed
    // location instead, and a record without a path is written just the same. No node_modules
    // folder exists here, so the writer falls back to the .asar name. The size is the largest
    // 64-bit unsigned value, which would lose digits if it passed through a double.
    const std::vector<LocalComponent> components = {
        {"effects", "1.0.0", 12, "0123456789abcdef0123456789abcdef", "/cache/effects.zip"},
        {"node_modules", "2.1.0", 18446744073709551615ull, "", std::nullopt},
    };
    const fs::path manifest = temp.path() / "componments.json";
    write_file(manifest, "an older and much longer manifest that must not survive in part");

    ASSERT_TRUE(installer::write_components_json(manifest, component_dir, components).has_value());

    const std::string dir = component_dir.string();
    EXPECT_EQ(
        read_file(manifest),
        R"({"effects":{"role":"effects","version":"1.0.0","size":12,"md5":"0123456789abcdef0123456789abcdef","path":")" +
            dir +
            R"(/effects"},"node_modules":{"role":"node_modules","version":"2.1.0","size":18446744073709551615,"md5":"","path":")" +
            dir + R"(/node_modules.asar"}})");
}

TEST_F(ComponentInstall, NewManifestGetsReadAndWriteForAllLessTheUmask)
{
    const fs::path manifest = temp.path() / "componments.json";
    // The expected mode is 0666 with the mask's bits cleared: 0666 less 0022 is 0644, and 0666
    // less 0077 is 0600.
    for (const auto& [mask, mode] : {std::pair{0022u, 0644u}, std::pair{0u, 0666u}, std::pair{0077u, 0600u}}) {
        // Each mask has to act on a file that does not exist yet, so the mode seen below can't be
        // one left from the previous mask.
        fs::remove(manifest);
        // The umask belongs to the whole process. It is restored right after the write, ahead of
        // the assertion, because a failing ASSERT returns from the test at once.
        const auto old_mask = ::umask(mask);
        const auto result = installer::write_components_json(manifest, component_dir, {});
        ::umask(old_mask);
        ASSERT_TRUE(result.has_value());
        struct stat info{};
        ASSERT_EQ(::stat(manifest.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, mode);
    }
}

// A staging folder that no journal names is what a completed or undone run did not finish
// removing: it goes whole, and what it had set aside (the replaced release's) never comes back.
TEST_F(ComponentInstall, StagingLeftByAnInterruptedRunGoesWithoutBringingBackWhatItSetAside)
{
    // "old" holds what a run had set aside and "new" what it had not yet put in place. Neither may
    // end up among the components: no replaced.txt, no common.txt and no presets folder.
    const fs::path staging = component_dir / ".componment-staging-Ab12Cd";
    write_file(staging / "old" / "effects" / "replaced.txt", "old");
    write_file(staging / "old" / "shared" / "common.txt", "old");
    write_file(staging / "new" / "presets" / "file.txt", "not yet in place");
    write_file(component_dir / "effects" / "file.txt", "new");
    write_file(component_dir / "shared" / "other.txt", "another component's");

    // An empty list still triggers the cleanup, so leftovers go even when there is nothing to
    // install.
    ASSERT_TRUE(installer::install_components({}, component_dir, sink).has_value());

    EXPECT_EQ(names_in(component_dir), (std::vector<std::string>{"effects", "shared"}));
    EXPECT_EQ(names_in(component_dir / "effects"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(names_in(component_dir / "shared"), std::vector<std::string>{"other.txt"});
}

TEST_F(ComponentInstall, ManifestIsReplacedWholeAndLeavesNoOtherFile)
{
    const fs::path folder = temp.path() / "data";
    const fs::path manifest = folder / "componments.json";
    write_file(manifest, "an older and much longer manifest that must not survive in part");

    ASSERT_TRUE(installer::write_components_json(manifest, component_dir, {}).has_value());

    EXPECT_EQ(read_file(manifest), "{}");
    // Listing the whole folder would reveal a temporary file left beside the manifest, which
    // reading the manifest alone can't show.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"com.vellora.tonemill", "componments.json"}));
}

// A write that stops half-way (here at a file size limit, as on a full disk) must not cost the
// manifest that was there.
TEST_F(ComponentInstall, ManifestThatCannotBeWrittenWholeLeavesTheOldOne)
{
    const fs::path folder = temp.path() / "data";
    const fs::path manifest = folder / "componments.json";
    write_file(manifest, "previous");
    // The 200-character digest alone pushes the manifest past the 100-byte limit set below, so the
    // write is certain to be cut short.
    const std::vector<LocalComponent> components = {{"effects", "1.0.0", 1, std::string(200, 'a'), std::nullopt}};
    // By default this signal ends the process when a write crosses the limit. Ignoring it makes
    // the write fail with an error that the writer can return.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Lowers the soft limit and keeps the hard one, because a process without privileges may raise
    // its soft limit again but not its hard limit.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    const auto result = installer::write_components_json(manifest, component_dir, components);

    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are both back before the assertions; a failing ASSERT would otherwise
    // leave the limit in force for the tests that follow in this process.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find("File too large"), std::string::npos) << result.error().message();
    EXPECT_EQ(read_file(manifest), "previous");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"com.vellora.tonemill", "componments.json"}));
}

TEST_F(ComponentInstall, ManifestThatCannotBeWrittenIsAnError)
{
    // The parent folder "missing" was never created. The writer reports that as an error and does
    // not create the folder itself.
    const auto result =
        installer::write_components_json(temp.path() / "missing" / "componments.json", component_dir, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find("No such file or directory"), std::string::npos);
}

// A data folder named in bytes that are not UTF-8 has no JSON form: an error, and the old file stays.
TEST_F(ComponentInstall, ManifestForAFolderThatIsNotUtf8IsAnErrorNotACrash)
{
    const fs::path manifest = temp.path() / "componments.json";
    write_file(manifest, "previous");
    // The list needs an entry because the folder name enters the manifest through a component's
    // path; an empty list would give "{}" whatever the folder is called.
    const std::vector<LocalComponent> components = {{"effects", "1.0.0", 1, "", std::nullopt}};

    // The byte 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it, so the JSON text
    // can't be produced. The old manifest survives because that failure comes before it is
    // replaced.
    const auto result = installer::write_components_json(manifest, temp.path() / "caf\xe9", components);

    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find("invalid UTF-8"), std::string::npos) << result.error().message();
    EXPECT_EQ(read_file(manifest), "previous");
}

} // namespace

namespace {

// Two components that both ship `shared/`, and a file the user keeps there: each component's own
// folder is replaced whole, while `shared/` gains both components' files and keeps the user's.
TEST_F(ComponentInstall, ComponentsSharingAFolderMergeIntoItAndTheUsersFileStays)
{
    write_file(component_dir / "shared" / "user-notes.txt", "mine");
    write_file(component_dir / "shared" / "common.txt", "from an older release");
    write_file(component_dir / "effects" / "stale.txt", "from the last run");
    // Each archive has the role's own folder plus "shared", where one file is named after the role
    // and common.txt is in both archives, so a merge and a collision can be tested together.
    const auto archive_with = [&](const std::string& name, const std::string& role) {
        const fs::path source = temp.path() / "source" / name;
        write_file(source / role / "file.txt", role);
        write_file(source / "shared" / (role + ".txt"), role);
        write_file(source / "shared" / "common.txt", "from " + role);
        make_archive(source, {role, "shared"}, cache / (name + ".zip"));
        return (cache / (name + ".zip")).string();
    };
    // The order decides who wins a collision: common.txt goes from the older release's text to
    // "from effects" and ends as "from presets".
    const std::vector<LocalComponent> components = {record("effects", 1, archive_with("effects", "effects")),
                                                    record("presets", 2, archive_with("presets", "presets"))};

    ASSERT_TRUE(installer::install_components(components, component_dir, sink).has_value());

    EXPECT_EQ(read_file(component_dir / "shared" / "user-notes.txt"), "mine");
    EXPECT_EQ(read_file(component_dir / "shared" / "effects.txt"), "effects");
    EXPECT_EQ(read_file(component_dir / "shared" / "presets.txt"), "presets");
    EXPECT_EQ(read_file(component_dir / "shared" / "common.txt"), "from presets");
    // Shows the contrast with "shared": a folder named after the role loses files the archive
    // doesn't have, whereas user-notes.txt in the shared folder stays.
    EXPECT_FALSE(fs::exists(component_dir / "effects" / "stale.txt"));
    EXPECT_EQ(read_file(component_dir / "effects" / "file.txt"), "effects");
    EXPECT_EQ(read_file(component_dir / "presets" / "file.txt"), "presets");
    EXPECT_EQ(names_in(component_dir), (std::vector<std::string>{"effects", "presets", "shared"}));
}

} // namespace
