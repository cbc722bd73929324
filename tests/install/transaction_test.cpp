#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir.hpp"
#include "common/tree_snapshot.hpp"
#include "install/install_test_support.hpp"
#include "install/transaction.hpp"
#include "support/file_write.hpp"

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
        fs::copy(temp.path() / "new.app", root / "new.app", fs::copy_options::recursive);
        return places;
    }

    // The whole replacement, as the pipeline runs it, with the bundle swapped by renames.
    static support::Result<void> replace(const installer::ReplacedPlaces& places, const fs::path& archives)
    {
        std::vector<installer::ComponentStage> stages;
        for (const std::string role : {"alpha", "beta"}) {
            auto stage = installer::ComponentStage::create(
                LocalComponent{role, "2", 1, "md5", (archives / (role + ".zip")).string()}, places.component_dir);
            if (!stage) {
                return std::unexpected(stage.error());
            }
            stages.push_back(std::move(*stage));
        }
        const fs::path root = places.data_dir.parent_path();
        return installer::replace_all(
            places, stages, [&] { return support::write_file_atomically(places.manifest, "{\"new\":true}"); },
            [&]() -> support::Result<void> {
                fs::rename(places.bundle, root / "old.app");
                fs::rename(root / "new.app", places.bundle);
                fs::remove_all(root / "old.app");
                return {};
            });
    }

    test_files::TempDir temp;
};

// Killed at any moment of the replacement, the next start leaves either the old release or the new
// one, whole: never new components with the old bundle or half a merge.
TEST_F(Replacement, AKillAtAnyPointIsMendedToTheOldOrTheNewRelease)
{
    const fs::path reference = temp.path() / "reference";
    install_old(reference);
    fs::remove_all(reference / "new.app");
    const std::string before = test_files::tree_snapshot(reference);
    ASSERT_TRUE(replace(install_old(temp.path() / "complete"), temp.path()).has_value());
    fs::remove_all(temp.path() / "complete" / "new.app");
    const std::string after = test_files::tree_snapshot(temp.path() / "complete");
    ASSERT_NE(before, after);

    int old_outcomes = 0;
    for (const int delay_us : {0, 100, 300, 1000, 2000, 4000, 8000, 16000, 40000, 100000}) {
        SCOPED_TRACE("killed " + std::to_string(delay_us) + " us into the swap");
        const fs::path root = temp.path() / ("run-" + std::to_string(delay_us));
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

        installer::mend_interrupted_replacement(places);

        // The stand-in swap's own aside, which a kill during its removal leaves half gone, is not
        // one the installer makes or mends.
        fs::remove_all(root / "new.app");
        fs::remove_all(root / "old.app");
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

    installer::mend_interrupted_replacement(places);

    EXPECT_EQ(test_files::tree_snapshot(temp.path() / "root"), before);
}

} // namespace
