#include "download/resume_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const download::ResumeState sample{
    "http://127.0.0.1:1/f.bin?t=1", "\"v1\"", 4000, {{0, 1999, 700}, {2000, 3999, 3000}}};

TEST(ResumeState, ReadsBackWhatWasWritten)
{
    test_files::TempDir dir;
    const fs::path record = download::resume_state_path(dir.path() / "installer-app.7z");

    ASSERT_TRUE(download::write_resume_state(record, sample));

    EXPECT_EQ(record.filename(), ".installer-app.7z.resume");
    EXPECT_EQ(download::read_resume_state(record), sample);
    EXPECT_EQ(sample.bytes_on_disk(), 1700u);
    // Nothing but the record itself is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A record that is cut short or claims bytes outside its ranges is no record: it must never make a
// later run trust bytes that are not on disk.
TEST(ResumeState, ARecordThatIsCutShortOrClaimsTooMuchIsIgnored)
{
    const std::string good =
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize 4000\n"
        "range 0 1999 700\nrange 2000 3999 3000\nend\n";
    const std::vector<std::string> bad = {
        "",
        good.substr(0, good.size() - 4),                                                  // no closing line
        good.substr(0, good.find("range 2000")),                                          // cut after the first range
        "installer download state 2\n" + good.substr(good.find('\n') + 1),                // another format
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize 4000\nend\n", // no ranges
        "installer download state 1\nurl http://h/f\nvalidator \nsize 4000\nrange 0 3999 1\nend\n",
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize 4000\nrange 0 1999 2001\nend\n",
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize 4000\nrange 10 1999 5\nend\n",
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize 4000\nrange 0 4000 10\nend\n",
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize 4000\nrange 0 1999 -1\nend\n",
        "installer download state 1\nurl http://h/f\nvalidator \"v1\"\nsize x\nrange 0 1999 1\nend\n",
    };
    test_files::TempDir dir;
    const fs::path record = dir.path() / ".f.resume";
    std::ofstream(record, std::ios::binary) << good;
    ASSERT_TRUE(download::read_resume_state(record));
    for (const auto& text : bad) {
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(download::read_resume_state(record)) << text;
    }
    EXPECT_FALSE(download::read_resume_state(dir.path() / "missing"));
}

TEST(ResumeLog, RecordsWhatIsOnDiskEveryIntervalAndWhenAsked)
{
    test_files::TempDir dir;
    const fs::path target = dir.path() / "f.bin";
    const fs::path record = download::resume_state_path(target);
    auto file = download::TargetFile::create(target).value();
    download::ResumeState state{"http://h/f", "\"v1\"", 4000, {{0, 1999, 0}, {2000, 3999, 2000}}};

    {
        download::ResumeLog short_of_interval(record, state, file, 100);
        ASSERT_TRUE(short_of_interval.advance(0, 60));
        short_of_interval.stop();
        EXPECT_FALSE(fs::exists(record));
    }

    download::ResumeLog log(record, state, file, 100);
    ASSERT_TRUE(log.advance(0, 60));
    ASSERT_TRUE(log.advance(1, 2050));
    state.ranges = {{0, 1999, 60}, {2000, 3999, 2050}};
    // The record due is written in the background; stopping waits for it.
    log.stop();
    EXPECT_EQ(download::read_resume_state(record), state);

    // Once stopped nothing more is written on its own, only when asked.
    ASSERT_TRUE(log.advance(0, 1000));
    EXPECT_EQ(download::read_resume_state(record), state);
    ASSERT_TRUE(log.checkpoint());
    state.ranges[0].next = 1000;
    EXPECT_EQ(download::read_resume_state(record), state);
    EXPECT_EQ(log.state(), state);
}

// A record that cannot be written for want of room refuses the file, so the parts stop writing.
TEST(ResumeLog, AFullDiskUnderTheRecordRefusesTheFile)
{
    test_files::TempDir dir;
    const fs::path target = dir.path() / "f.bin";
    auto file = download::TargetFile::create(target).value();
    const fs::path record = dir.path() / "full" / ".f.bin.resume";
    fs::create_directory(dir.path() / "full");
    fs::create_symlink("/dev/full", dir.path() / "full" / ".f.bin.resume.new");
    download::ResumeLog log(record, {"http://h/f", "\"v1\"", 4000, {{0, 3999, 0}}}, file, 100);

    ASSERT_TRUE(log.advance(0, 200));
    log.stop();

    ASSERT_TRUE(file->refusal());
    EXPECT_TRUE(file->refusal()->disk_full());
    EXPECT_FALSE(file->write_at(0, std::string_view("x")));
    const auto next = log.advance(0, 300);
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().disk_full());
}

} // namespace
