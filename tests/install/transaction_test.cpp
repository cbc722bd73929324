#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir.hpp"
#include "common/tree_snapshot.hpp"
#include "install/component_install.hpp"
#include "install/install_test_support.hpp"
#include "install/stage.hpp"
#include "install/transaction.hpp"

namespace {

namespace fs = std::filesystem;
using install_test::make_archive;
using install_test::read_file;
using install_test::write_file;
using installer::LocalComponent;

// Many entries to merge, so that a kill lands in the middle of the swap as often as not.
constexpr int shared_files = 400;

// An installed release (components, a shared folder with the user's file, manifest, bundle) and the
// archives of the next one, under `root`; the archives lie outside the places that are compared.
class Replacement : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path source = temp.path() / "source";
        for (int i = 0; i < shared_files; ++i) {
            write_file(source / "shared" / ("file-" + std::to_string(i) + ".txt"), "new " + std::to_string(i));
        }
        write_file(source / "alpha" / "a2.txt", "alpha 2");
        make_archive(source, {"alpha", "shared"}, temp.path() / "alpha.zip");
        write_file(source / "beta" / "b2.txt", "beta 2");
        make_archive(source, {"beta"}, temp.path() / "beta.zip");
        write_file(temp.path() / "new.app" / "Contents" / "marker", "new");
    }

    // The release installed before the replacement, in `root`.
    installer::ReplacedPlaces install_old(const fs::path& root)
    {
        const installer::ReplacedPlaces places{root / "data", root / "data" / "app", root / "data" / "componments.json",
                                               root / "apps" / "P.app"};
        write_file(places.component_dir / "alpha" / "a1.txt", "alpha 1");
        write_file(places.component_dir / "beta" / "b1.txt", "beta 1");
        for (int i = 0; i < shared_files; i += 2) {
            write_file(places.component_dir / "shared" / ("file-" + std::to_string(i) + ".txt"), "old");
        }
        write_file(places.component_dir / "shared" / "mine.txt", "the user's");
        write_file(places.manifest, "{\"old\":true}");
        write_file(places.bundle / "Contents" / "marker", "old");
        return places;
    }

    // The whole replacement, as the pipeline runs it, with the bundle staged beside the old one and
    // swapped by the user's own renames.
    static support::Result<void> replace(const installer::ReplacedPlaces& places, const fs::path& archives)
    {
        std::vector<installer::Stage> stages;
        for (const std::string role : {"alpha", "beta"}) {
            auto stage = installer::stage_component(
                LocalComponent{role, "2", 1, "md5", (archives / (role + ".zip")).string()}, places.component_dir);
            if (!stage) {
                return std::unexpected(stage.error());
            }
            stages.push_back(std::move(*stage));
        }
        auto bundle = installer::begin_bundle_stage(places.bundle.parent_path(), "P", cache_of(places));
        if (!bundle) {
            return std::unexpected(bundle.error());
        }
        fs::copy(archives / "new.app", bundle->staged(), fs::copy_options::recursive);
        return installer::replace_all(places, stages, *bundle);
    }

    static fs::path cache_of(const installer::ReplacedPlaces& places)
    {
        return places.data_dir.parent_path() / "cache";
    }

    test_files::TempDir temp;
};

// Killed at any moment of the replacement, the next start leaves either the old release or the new
// one, whole: never new components with the old bundle or half a merge.
TEST_F(Replacement, AKillAtAnyPointIsMendedToTheOldOrTheNewRelease)
{
    // Every run at the same place: the manifest names the folders it lists.
    const fs::path root = temp.path() / "root";
    install_old(root);
    const std::string before = test_files::tree_snapshot(root);
    fs::remove_all(root);
    ASSERT_TRUE(replace(install_old(root), temp.path()).has_value());
    const std::string after = test_files::tree_snapshot(root);
    ASSERT_NE(before, after);

    int old_outcomes = 0;
    for (const int delay_us : {0, 100, 300, 1000, 2000, 4000, 8000, 16000, 40000, 100000}) {
        SCOPED_TRACE("killed " + std::to_string(delay_us) + " us into the swap");
        fs::remove_all(root);
        const auto places = install_old(root);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No destructor may run here: a crash leaves everything where it is.
            ::_exit(replace(places, temp.path()).has_value() ? 0 : 1);
        }
        // The journal appears once everything is unpacked, right before the first swap.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(places.data_dir / ".install-journal.json") && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        installer::mend_interrupted_replacement(places, cache_of(places));

        const std::string mended = test_files::tree_snapshot(root);
        if (read_file(places.bundle / "Contents" / "marker") == "old") {
            ++old_outcomes;
            EXPECT_EQ(mended, before);
        } else {
            EXPECT_EQ(mended, after);
        }
    }
    // The earliest kills land before the bundle moved; the outcome of the latest depends on speed.
    EXPECT_GT(old_outcomes, 0);
}

// The journal is gone once a replacement ends, whichever way; a stray one from another tool is
// not acted on by guess.
TEST_F(Replacement, AnUnreadableJournalChangesNothing)
{
    const auto places = install_old(temp.path() / "root");
    write_file(places.data_dir / ".install-journal.json", "{\"components\": [\"../../elsewhere\"]");
    const std::string before = test_files::tree_snapshot(temp.path() / "root");

    installer::mend_interrupted_replacement(places, cache_of(places));

    EXPECT_EQ(test_files::tree_snapshot(temp.path() / "root"), before);
}

// What an earlier version left when it was killed half-way: its staging folder's name, plan and
// folders, the manifest's copy and the journal, as it wrote them. The mend puts the old release back.
TEST_F(Replacement, AnInstallationAnEarlierVersionLeftHalfSwappedIsUndoneFromItsJournal)
{
    const fs::path root = temp.path() / "root";
    const auto places = install_old(root);
    const std::string before = test_files::tree_snapshot(root);
    const fs::path staging = places.component_dir / ".componment-staging-Ab12Cd";
    // Alpha's folder was swapped in; the kill came before the first shared file moved.
    constexpr char plan[] = "nalpha\0nshared/file-0.txt";
    write_file(staging / "plan", std::string(plan, sizeof plan));
    write_file(staging / "new" / "shared" / "file-0.txt", "new 0");
    fs::create_directories(staging / "old");
    fs::rename(places.component_dir / "alpha", staging / "old" / "alpha");
    write_file(places.component_dir / "alpha" / "a2.txt", "alpha 2");
    fs::copy_file(places.manifest, places.data_dir / ".componments.json.before-install");
    write_file(places.manifest, "{\"new\":true}");
    struct stat bundle{};
    ASSERT_EQ(::lstat(places.bundle.c_str(), &bundle), 0);
    write_file(places.data_dir / ".install-journal.json",
               nlohmann::json{{"components", {staging.filename().string()}},
                              {"manifest", true},
                              {"bundle", {{"device", bundle.st_dev}, {"inode", bundle.st_ino}}}}
                   .dump());

    installer::mend_interrupted_replacement(places, cache_of(places));

    EXPECT_EQ(test_files::tree_snapshot(root), before);
}

// The mend at start knows every leftover by its exact name, today's and those an earlier version
// gave, in each place a run writes to, and touches nothing that only looks alike.
TEST(MendAtStart, RemovesOrPutsBackLeftoversByTheirNamesOnly)
{
    const test_files::TempDir temp;
    const fs::path root = temp.path();
    const installer::ReplacedPlaces places{root / "data", root / "data" / "app", root / "data" / "componments.json",
                                           root / "apps" / "P.app"};
    const fs::path cache = root / "data" / "installer-cache";
    struct Entry {
        fs::path path;
        bool stays;
    };
    const std::vector<Entry> entries = {
        // A component's staging folder, by the name it has now and the one it had.
        {places.component_dir / ".effects.staging-Ab12Cd", false},
        {places.component_dir / ".node_modules.staging-x1Y2z3", false},
        {places.component_dir / ".componment-staging-Ab12Cd", false},
        {places.component_dir / ".effects.staging-Ab12C", true},
        {places.component_dir / ".componment-staging-Ab12Cd0", true},
        {places.component_dir / "effects.staging-Ab12Cd", true},
        {places.component_dir / "..effects.staging-Ab12Cd", true},
        {places.component_dir / ".staging-Ab12Cd", true},
        {places.component_dir / ".my notes.staging-Ab12Cd", true},
        {places.component_dir / ".effects.old-0123abcd", true},
        // A write of the manifest or the journal cut off before its rename.
        {places.data_dir / ".componments.json.0123abcd.tmp", false},
        {places.data_dir / "..install-journal.json.89abcdef.tmp", false},
        {places.data_dir / ".componments.json.0123abc.tmp", true},
        {places.data_dir / ".componments.json.0123abcg.tmp", true},
        {places.data_dir / "componments.json.0123abcd.tmp", true},
        {places.data_dir / ".settings.json.0123abcd.tmp", true},
        // The bundle's: staging folders beside it and in the cache, and the old bundle set aside.
        {places.bundle.parent_path() / ".P.app.staging-Ab12Cd", false},
        {cache / ".P.app.staging-Ab12Cd", false},
        {places.bundle.parent_path() / ".Q.app.staging-Ab12Cd", true},
    };
    for (const auto& entry : entries) {
        // Folders, but for the writes beside the manifest.
        const bool file = entry.path.parent_path() == places.data_dir;
        write_file(file ? entry.path : entry.path / "id", entry.path.filename().string());
    }
    write_file(places.bundle.parent_path() / ".P.app.old-0123abcd" / "Contents" / "id", "old");

    installer::mend_interrupted_replacement(places, cache);

    for (const auto& entry : entries) {
        EXPECT_EQ(fs::exists(entry.path), entry.stays) << entry.path;
    }
    EXPECT_EQ(read_file(places.bundle / "Contents" / "id"), "old");
    EXPECT_EQ(test_files::names_in(places.bundle.parent_path()),
              (std::vector<std::string>{".Q.app.staging-Ab12Cd", "P.app"}));
}

} // namespace
