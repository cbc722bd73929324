#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "support/process.hpp"
#include "util/extract.hpp"

namespace {

namespace fs = std::filesystem;
using test_files::names_in;

const std::string seven_zip = std::string(TEST_BIN_DIR) + "/7z";

// A bundle as the installer receives one: an executable, a relative symbolic link and plain data.
void make_bundle(const fs::path& folder)
{
    fs::create_directories(folder / "App.app" / "bin");
    test_files::write_file(folder / "App.app" / "bin" / "tool", "#!/bin/sh\necho tool\n");
    fs::permissions(folder / "App.app" / "bin" / "tool", fs::perms(0755));
    fs::create_symlink("bin/tool", folder / "App.app" / "link");
    test_files::write_file(folder / "App.app" / "readme.txt", "new");
}

// Runs a shell script inside `folder`. A failed assertion here ends this helper alone; the calling
// test carries on.
void run_in(const fs::path& folder, const std::string& script, const std::vector<std::string>& arguments)
{
    // sh takes the first word after the script as $0, which carries the folder, so the arguments
    // start at $1. Passing paths this way instead of pasting them into the script keeps names such
    // as "a*.7z" out of the shell's parsing.
    std::vector<std::string> all{"-c", "cd \"$0\" && " + script, folder.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto run = support::run_process("sh", all);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
}

// A 7z archive at `archive` holding one file, `inside`.
void pack_one_file(const fs::path& work, const fs::path& archive, const std::string& inside)
{
    fs::create_directories(work);
    test_files::write_file(work / inside, inside);
    // After "--" 7z takes no more switches, so a name that starts with a dash stays a name.
    run_in(work, "\"$1\" a -bd -- \"$2\" \"$3\"", {seven_zip, archive.string(), inside});
    fs::remove(work / inside);
}

// With mode 0644 the script exists but cannot be executed, which is a different failure from a
// missing program.
void write_stand_in(const fs::path& path, const std::string& script, fs::perms mode = fs::perms(0755))
{
    test_files::write_file(path, script);
    fs::permissions(path, mode);
}

} // namespace

TEST(Extract, UnpacksSevenZipAndZipKeepingLinksAndExecutables)
{
    struct Case {
        std::string kind;
        std::string pack; // run in the bundle's folder with $1 the archive
    };
    // -snl makes 7z store symbolic links as links, and -y does the same for zip; without them the
    // link would be packed as a copy of the tool and the link checks below would fail.
    for (const auto& [kind, pack] : std::vector<Case>{
             {"7z", "\"" + seven_zip + "\" a -snl \"$1\" App.app"},
             {"zip", "zip -qry \"$1\" App.app"},
         }) {
        SCOPED_TRACE(kind);
        test_files::TempDir sandbox;
        make_bundle(sandbox / "source");
        const auto archive = sandbox / ("bundle." + kind);
        run_in(sandbox / "source", pack, {archive.string()});
        // A destination with a space, holding an older copy that must be overwritten.
        const auto destination = sandbox / "Applications folder";
        fs::create_directories(destination / "App.app");
        test_files::write_file(destination / "App.app" / "readme.txt", "old");
        const test_log::LogCapture log;

        const auto extracted = util::extract_with_progress(archive, destination);

        ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
        EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] command exit status Some(0)"));
        const auto bundle = destination / "App.app";
        EXPECT_EQ(test_files::read_file(bundle / "readme.txt"), "new");
        EXPECT_EQ(test_files::read_file(bundle / "bin" / "tool"), "#!/bin/sh\necho tool\n");
        EXPECT_NE(fs::status(bundle / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
        ASSERT_TRUE(fs::is_symlink(bundle / "link"));
        // Compares the stored target, since following the link would hide a target rewritten to an
        // absolute path.
        EXPECT_EQ(fs::read_symlink(bundle / "link"), "bin/tool");
    }
}

TEST(Extract, RefusesWhatIsNeitherSevenZipNorZipWithoutWritingAnything)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // Fewer than four bytes fail while the signature is read; four or more with another signature
    // are an unknown format. An empty zip is a valid archive but starts with PK\x05\x06, not with
    // the PK\x03\x04 of one that has entries, and is refused too. The explicit lengths keep the
    // zero bytes, at which a plain literal would end.
    for (const auto& [name, bytes, message] : std::vector<Case>{
             {"three bytes", std::string("7z\xBC", 3), "failed to fill whole buffer"},
             {"empty", "", "failed to fill whole buffer"},
             {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "Unknown file format."},
             {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00", 12) + std::string(8, '\0'),
              "Unknown file format."},
             {"text", "hello world", "Unknown file format."},
         }) {
        SCOPED_TRACE(name);
        test_files::TempDir sandbox;
        test_files::write_file(sandbox / "archive", bytes);
        const auto extracted = util::extract_with_progress(sandbox / "archive", sandbox / "out");
        ASSERT_FALSE(extracted.has_value());
        EXPECT_EQ(extracted.error().message(), message);
        EXPECT_FALSE(fs::exists(sandbox / "out"));
    }
}

TEST(Extract, AMissingArchiveGivesTheSystemsText)
{
    test_files::TempDir sandbox;
    const auto extracted = util::extract_with_progress(sandbox / "missing.7z", sandbox / "out");
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "No such file or directory");
}

TEST(Extract, ABrokenSevenZipArchiveReachesSevenZipAndItsExitCodeIsAnError)
{
    test_files::TempDir sandbox;
    // The 7z magic with wrong version bytes: the first four bytes alone decide that 7z gets it.
    test_files::write_file(sandbox / "broken.7z", std::string("7z\xBC\xAF\x00\x00garbage", 13));
    const test_log::LogCapture log;

    const auto extracted = util::extract_with_progress(sandbox / "broken.7z", sandbox / "out");

    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().message(), "7z exited with code 2");
    // The status is logged for a failed run as well as for a successful one; 2 is 7z's code for a
    // fatal error.
    EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] command exit status Some(2)"));
}

// Three failures told apart by their messages: the program is not there, it starts but is ended by
// a signal, or it is there but cannot be executed. The archive's content does not matter, since no
// real 7z gets to read it.
TEST(Extract, SevenZipThatIsMissingStoppedOrUnrunnableFails)
{
    test_files::TempDir sandbox;
    test_files::write_file(sandbox / "archive.7z", "unused");
    // $$ is the shell's own process id, so the script ends by signal 9 and has no exit code; the
    // log then shows None instead of Some(n).
    write_stand_in(sandbox / "killed", "#!/bin/sh\nkill -KILL $$\n");
    write_stand_in(sandbox / "not-executable", "#!/bin/sh\nexit 0\n", fs::perms(0644));
    struct Case {
        std::string program;
        std::string message;
        std::string logged;
    };
    for (const auto& [program, message, logged] : std::vector<Case>{
             {"missing", "failed to create `7z` binary command", ""},
             {"killed", "7z was killed by signal 9", "command exit status None"},
             {"not-executable", "exec 7z error", "Permission denied"},
         }) {
        SCOPED_TRACE(program);
        const test_log::LogCapture log;
        const auto extracted = util::extract_with_7z_at(sandbox / program, sandbox / "archive.7z", sandbox / "out");
        ASSERT_FALSE(extracted.has_value());
        EXPECT_EQ(extracted.error().message(), message);
        if (!logged.empty()) {
            EXPECT_THAT(log.lines(), testing::Contains("[online_installer::util][INFO] " + logged));
        }
    }
}

// The cache holds archives that were never verified beside the one named; whatever the name's
// characters, 7z must open that one file and put its content exactly into the destination.
TEST(Extract, NamesReachSevenZipAsLiteralPathsNeverAsWildcardsSwitchesOrLists)
{
    struct Case {
        std::string archive;             // the verified archive, in `folder`
        std::vector<std::string> others; // unverified archives beside it
        std::string folder = "cache";
        std::string destination = "out";
    };
    // Read as a pattern, "a*.7z" would also match ab.7z; "-ao.7z" could pass for a switch and
    // "@list.7z" for a list file. The last three cases put such characters in the folder or the
    // destination instead.
    const std::vector<Case> cases = {
        {"a*.7z", {"ab.7z", "a.7z"}},      {"a?.7z", {"ab.7z"}},
        {"[ab].7z", {"a.7z", "b.7z"}},     {"-ao.7z", {}},
        {"@list.7z", {"other.7z"}},        {"named.7z", {"other.7z"}, "c*", "out"},
        {"named.7z", {}, "cache", "out*"}, {"named.7z", {}, "cache", "out?[x] -y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + "/" + c.archive + " -> " + c.destination);
        test_files::TempDir sandbox;
        const auto folder = sandbox / c.folder;
        pack_one_file(sandbox / "work", folder / c.archive, "verified.txt");
        for (const auto& other : c.others) {
            // The name inside carries the archive's name, so a failure shows which wrong archive
            // was opened.
            pack_one_file(sandbox / "work", folder / other, "unverified-" + other + ".txt");
        }
        // Read as a list file, "@list.7z" would name the unverified archive.
        if (c.archive.starts_with('@')) {
            test_files::write_file(folder / "list.7z", (folder / "other.7z").string() + "\n");
        }
        // A folder that "c*" would match, holding an archive of the same name.
        if (c.folder == "c*") {
            pack_one_file(sandbox / "work", sandbox / "cx" / c.archive, "unverified-cx.txt");
        }
        fs::remove_all(sandbox / "work");
        // Taken once the work folder is gone, so the destination is the one name the extraction
        // may add. For "out*" the list goes from {"cache"} to {"cache", "out*"}; a folder made
        // under an altered name would break the match.
        const auto before = names_in(sandbox.path());

        const auto extracted = util::extract_with_progress(folder / c.archive, sandbox / c.destination);

        ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
        EXPECT_EQ(names_in(sandbox / c.destination), std::vector<std::string>{"verified.txt"});
        auto after = before;
        after.push_back(c.destination);
        std::ranges::sort(after);
        EXPECT_EQ(names_in(sandbox.path()), after);
    }
}

// 7z runs inside the destination; a relative archive path still means the caller's file.
TEST(Extract, ARelativeArchivePathIsTheCallersNotTheDestinations)
{
    test_files::TempDir sandbox;
    pack_one_file(sandbox / "work", sandbox / "cache" / "named.7z", "verified.txt");
    // A decoy where "cache/named.7z" would lead if it were resolved from inside the destination.
    pack_one_file(sandbox / "work", sandbox / "out" / "cache" / "named.7z", "unverified.txt");
    const auto previous = fs::current_path();
    fs::current_path(sandbox.path());

    const auto extracted = util::extract_with_progress("cache/named.7z", "out");

    // Restored before the first assertion, since a failed ASSERT returns at once and would leave
    // later tests running in the sandbox folder.
    fs::current_path(previous);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
    // "cache" is the decoy's own folder, there before the extraction.
    EXPECT_EQ(names_in(sandbox / "out"), (std::vector<std::string>{"cache", "verified.txt"}));
}
