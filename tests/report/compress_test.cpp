/*
 * Checks the gzip bytes that report::compress_file_to_bytes makes of a file on disk. Each test
 * writes its input into a fresh TempDir, compresses it, and judges the result against something
 * independent: the gunzip helper, a raw deflate stream made here directly with zlib, a literal
 * header, or the gzip tool. Failure is tested too, with paths that cannot be read as files. The
 * parameterized cases run from empty input to bytes that do not compress.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/temp_dir.hpp"
#include "report/compress.hpp"
#include "report/gunzip.hpp"

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The seed is fixed, so a failing case shows the same bytes on every run.
std::string random_bytes(std::size_t size)
{
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        // The generator yields 32-bit numbers; the cast keeps the low 8 bits of each.
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// What deflate at level 6 makes of the content, without any wrapper.
std::string raw_deflate_level_6(const std::string& content)
{
    z_stream stream{};
    // Negative window bits ask zlib for a bare stream with a 32 KiB window. The comparison is byte
    // for byte, so these settings must match those behind the compressed member.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // One deflate call with Z_FINISH must take everything, so the buffer is sized from the
    // worst-case bound before any input is given.
    std::string out(deflateBound(&stream, content.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct ContentCase {
    const char* label;
    std::string content;
};

// GoogleTest finds this by argument lookup and prints the label instead of up to 300000 bytes of
// content.
void PrintTo(const ContentCase& c, std::ostream* out)
{
    *out << c.label;
}

std::vector<ContentCase> contents()
{
    std::string log_lines;
    for (int i = 0; i < 800; ++i) {
        // A line is 66 characters plus the digits of i, so 800 lines make 52800 + 2290 = 55090
        // bytes, more than the 32 KiB window.
        log_lines += "[2024-05-01][08:15:42][online_installer][INFO] download progress " + std::to_string(i) + "\n";
    }
    return {
        {"empty", ""},
        {"one_line", "[2024-05-01][08:15:42][online_installer][INFO] quit app\n"},
        {"log_of_40000_bytes_and_more", log_lines},
        {"binary_incompressible", random_bytes(300000)},
    };
}

} // namespace

class CompressedFile : public testing::TestWithParam<ContentCase> {};

TEST_P(CompressedFile, IsOneGzipMemberOfTheExactBytesAtLevel6)
{
    TempDir dir;
    const auto file = dir.path() / "Product Installer.log";
    write_file(file, GetParam().content);

    const auto compressed = report::compress_file_to_bytes(file);
    ASSERT_TRUE(compressed) << compressed.error().message();
    const std::string member = as_text(*compressed);

    // A failed gunzip gives nullopt, which equals no string, so a damaged member or bytes after it
    // fail here.
    EXPECT_EQ(report_test::gunzip(member), GetParam().content);
    // The deflate body between the 10-byte header and the 8-byte trailer is level 6's.
    ASSERT_GE(member.size(), 18u);
    // Empty content deflates to 2 bytes, so its member has 20 and substr(10, 2) is the body.
    EXPECT_EQ(member.substr(10, member.size() - 18), raw_deflate_level_6(GetParam().content));
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Contents, CompressedFile, testing::ValuesIn(contents()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CompressedFile, HeaderHasNoNameNoCommentNoTime)
{
    TempDir dir;
    const auto file = dir.path() / "named file.log";
    write_file(file, "some log text\n");

    const auto compressed = report::compress_file_to_bytes(file);
    ASSERT_TRUE(compressed);
    ASSERT_GE(compressed->size(), 10u);
    const std::vector<std::uint8_t> header(compressed->begin(), compressed->begin() + 10);

    constexpr std::uint8_t fname = 0x08;
    constexpr std::uint8_t fcomment = 0x10;
    EXPECT_EQ(header[3] & (fname | fcomment), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 4, header.begin() + 8), std::vector<std::uint8_t>(4, 0))
        << "MTIME must be 0";
    // Magic, deflate, no flags, no time, no extra flags at level 6, OS Unix.
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03}));
}

TEST(CompressedFile, DecompressesWithTheGzipTool)
{
    TempDir dir;
    const auto file = dir.path() / "log";
    const std::string content = "line one\nline two: é ✓\n" + random_bytes(5000);
    write_file(file, content);
    const auto compressed = report::compress_file_to_bytes(file);
    ASSERT_TRUE(compressed);
    write_file(dir.path() / "upload.zip", as_text(*compressed));

    // Redirection hides the file name from gzip, so the .zip ending does not matter. The quotes
    // keep each path one shell word.
    const std::string command =
        "gzip -dc < '" + (dir.path() / "upload.zip").string() + "' > '" + (dir.path() / "out").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir.path() / "out"), content);
}

TEST(CompressedFile, UnreadablePathGivesTheIoErrorWithThePath)
{
    TempDir dir;
    struct Case {
        fs::path path;
        const char* reason;
    };
    // The second path exists but is a directory, so existence alone is not enough to succeed.
    const Case cases[] = {
        {dir.path() / "missing.log", "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        const auto compressed = report::compress_file_to_bytes(path);
        ASSERT_FALSE(compressed) << path;
        EXPECT_NE(compressed.error().message().find(path.string()), std::string::npos);
        EXPECT_NE(compressed.error().message().find(reason), std::string::npos) << compressed.error().message();
    }
}
