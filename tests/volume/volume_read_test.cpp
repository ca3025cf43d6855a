// Whole reads into the grid: unindexable grids and unopenable files reported or ending the
// process, allocation failure, and the isovalue argument.
#include "volume/volume.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume_fixture.h"

// A header whose grid cannot be indexed, or a file that cannot be opened.
struct BadFile {
    const char *why;
    const char *header_dims;  // the dimension entry's numbers
    const char *problem;      // a word the message must contain
};

static const BadFile bad_files[] = {
    {"a negative dimension", "2 -1 2", "negative"},
    {"all negative", "-1 -1 -1", "negative"},
    {"more voxels than an int index holds", "2000 2000 2000", "2147483647"},
    {"a product that wraps to 0 in 32 bits", "65536 65536 1", "2147483647"},
    {"just past the int range", "46341 46341 1", "2147483647"},
    {"a product that overflows 64 bits", "2147483647 2147483647 2147483647", "2147483647"},
    {"saturated numbers", "99999999999 99999999999 99999999999", "2147483647"},
};

static std::string bad_file_path(const BadFile &b)
{
    return write_volume_file(std::string("line 1\nline 2\nline 3\nline 4\ndimensions ") + b.header_dims +
                                 "\nspacing 1 1 1\n" + trailing + "ABCDEFGH",
                             "");
}

TEST_F(ReadVolume, TryReadReportsUnindexableGridsWithoutExiting)
{
    for (const BadFile &b : bad_files) {
        SCOPED_TRACE(b.why);
        std::string path = bad_file_path(b);
        std::string error;
        bool ok = true;
        capture_stdout([&] { ok = TryReadVolume(path.c_str(), &error); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(volume, nullptr);
        EXPECT_EQ(error.rfind("read_volume(): ", 0), 0u) << error;
        EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
        EXPECT_NE(error.find(b.problem), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A failure after an earlier load: the old voxels are gone with the failed load, and the
// header read nothing, so the dimensions and sizes stay as they were.
TEST_F(ReadVolume, TryReadReportsOpenFailure)
{
    struct Case { const char *why; std::string path; };
    const Case cases[] = {
        {"a missing file", temp_path("no-such.vol")},
        {"a directory", temp_path("")},
        {"a name longer than any message buffer", temp_path(std::string(300, 'x') + "/" + std::string(300, 'y'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(2, 1, 1, {7, 8}, 1, 2, 3);
        std::string error;
        std::string out = capture_stdout([&] { EXPECT_FALSE(TryReadVolume(c.path.c_str(), &error)); });
        EXPECT_EQ(out, "Reading " + c.path + "\n");
        EXPECT_EQ(error, "read_volume(): Could not open file '" + c.path + "' for reading!");
        EXPECT_EQ(volume, nullptr);
        expect_grid(2, 1, 1, 1, 2, 3);
    }
}

// A file's text taken as a regular expression that matches only itself.
static std::string quote_regex(const std::string &text)
{
    std::string r;
    for (char ch : text) {
        if (strchr("\\^$.|?*+()[]{}", ch))
            r += '\\';
        r += ch;
    }
    return r;
}

TEST(ReadVolumeDeathTest, OpenFailureExits255WithMessageOnStderr)
{
    std::string missing = temp_path("no-such.vol");
    EXPECT_EXIT(read_volume(missing.c_str()), testing::ExitedWithCode(255),
                "^" + quote_regex("read_volume(): Could not open file '" + missing + "' for reading!\n") + "$");
    std::string dir = temp_path("");
    EXPECT_EXIT(read_volume(dir.c_str()), testing::ExitedWithCode(255),
                quote_regex("read_volume(): Could not open file '" + dir + "' for reading!"));
}

TEST(ReadVolumeDeathTest, UnindexableGridExits255WithMessageOnStderr)
{
    for (const BadFile &b : bad_files) {
        SCOPED_TRACE(b.why);
        std::string path = bad_file_path(b);
        EXPECT_EXIT(read_volume(path.c_str()), testing::ExitedWithCode(255),
                    "^" + quote_regex("read_volume(): '" + path + "'") + ".*" + b.problem);
    }
}

// Caps the address space at what the process uses plus 512 MB, then reads the file.
[[maybe_unused]] static void read_volume_with_little_memory(const char *path)
{
    limit_address_space_to_use_plus((512u << 20));
    read_volume(path);
    exit(4);
}

TEST(ReadVolumeDeathTest, AllocationFailureExits255WithMessageOnStderr)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing; the Release build runs this";
#else
    // 46340 x 46340 voxels: just under the int limit, 2,147,395,600 bytes. The child's address
    // space is capped well below that, so calloc fails there.
    // A fixed name: the threadsafe style runs the test again in a new process, whose fixture
    // counter starts again.
    std::string path = temp_path("too-big-to-allocate.vol");
    std::ofstream(path) << "line 1\nline 2\nline 3\nline 4\ndimensions 46340 46340 1\nspacing 1 1 1\n" << trailing
                        << "AB";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(read_volume_with_little_memory(path.c_str()), testing::ExitedWithCode(255),
                "^read_volume\\(\\): '/[^']*/too-big-to-allocate\\.vol' needs 2147395600 bytes for its voxels "
                "and they could not be allocated");
#endif
}

TEST(IsovalueFromArgument, ReadsLikeAtoiThenKeepsTheLowEightBits)
{
    for (const isovalue_argument_case &c : IsovalueArgumentCases()) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(IsovalueFromArgument(c.text), c.isovalue) << "'" << c.text << "'";
    }
}
