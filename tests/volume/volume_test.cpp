// Volume file reader and writer, voxel indexing, cell extraction.
#include "volume/volume.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

// Checks the volume reader, the writer, the slab reader, voxel indexing, cell extraction and the
// isovalue argument, using small files built in a temporary directory. Most tests are tables: a
// row holds the file's text or the arguments plus the expected outcome, and a loop runs the rows
// under SCOPED_TRACE so that a failure names its row. Whole reads leave their result in globals
// (nx, ny, nz, sizex, sizey, sizez, volume), so tests reset or preset these before a load and
// compare them after it. The slab tests keep their state in a volume_file instead, which is
// opened, read and then closed. Paths that end the process run as death tests.
std::string bytes_0_to_7() { return std::string("\0\1\2\3\4\5\6\7", 8); }

// Four trailing lines after the spacing entry, so that the data starts right after them.
const char trailing[] = "line 7\nline 8\nline 9\nline 10\n";

// Clears the grid globals around each test, because a load can keep earlier dimensions and sizes
// when its header does not parse. GoogleTest runs TearDown even when an ASSERT ends the body
// early, so a failed test does not leave its grid to the next one.
class ReadVolume : public testing::Test {
protected:
    void SetUp() override { reset_grid(); }
    void TearDown() override { reset_grid(); }
};

// One file and the grid that must be in the globals after read_volume has loaded it.
struct ReadCase {
    const char *why;
    std::string file;       // the whole file, header and data
    int nx, ny, nz;
    float sx, sy, sz;
    std::string voxels;     // the grid after loading
    bool warning;           // "WARNING: not all data could be read!" expected
};

} // namespace

TEST_F(ReadVolume, HeaderLineAndTokenRules)
{
    const std::string head3 = "line 1\nline 2\nline 3\n";
    // The reader skips four reads of header text before the dimension entry, so a header made of
    // short lines needs four of them.
    const std::string head4 = head3 + "line 4\n";
    const std::string dims211 = "dimensions 2 1 1\nspacing 1 1 1\n";
    // The 253 and 254 rows pin the limit of one skipped read at 254 characters, newline included:
    // 253 + 1 fits, 254 + 1 spills into a second read. The count is of reads, not lines, so the
    // row with 300 characters has two short lines after the long one (2 + 1 + 1 = 4). The same
    // holds for the four reads after the spacing entry, where a miscount would move the start of
    // the data.
    const ReadCase cases[] = {
        {"standard header, bytes 0..7", volume_header(2, 2, 2, 1, 2, 3) + bytes_0_to_7(), 2, 2, 2, 1, 2, 3,
         bytes_0_to_7(), false},
        {"a 300-character first line takes two of the four skipped reads",
         std::string(300, 'a') + "\nline 2\nline 3\n" + dims211 + trailing + "AB", 2, 1, 1, 1, 1, 1, "AB", false},
        {"a 253-character first line takes one read",
         std::string(253, 'a') + "\nline 2\nline 3\nline 4\n" + dims211 + trailing + "AB", 2, 1, 1, 1, 1, 1, "AB",
         false},
        {"a 254-character first line takes two reads",
         std::string(254, 'a') + "\nline 2\nline 3\n" + dims211 + trailing + "AB", 2, 1, 1, 1, 1, 1, "AB", false},
        {"a 254-character line after the spacing takes two reads: the data starts a line earlier",
         head4 + dims211 + std::string(254, 'b') + "\nline 8\nline 9\nAB", 2, 1, 1, 1, 1, 1, "AB", false},
        {"a 253-character line after the spacing takes one read",
         head4 + dims211 + std::string(253, 'b') + "\nline 8\nline 9\nline 10\nAB", 2, 1, 1, 1, 1, 1, "AB", false},
        {"blank lines before, between and after the entries are whitespace, not skipped lines",
         head4 + "\n\n  dimensions 2 1 1\n\n \t\n\nspacing 1 1 1\n\n\n    line 7\nline 8\nline 9\nline 10\nAB", 2, 1,
         1, 1, 1, 1, "AB", false},
        {"a dimension entry spread over lines reads like one on a single line",
         head4 + "dimensions\n2\n\n1\n   1\nspacing\n0.5\n\n2\n 4\n" + trailing + "AB", 2, 1, 1, 0.5f, 2, 4, "AB",
         false},
        {"tabs and carriage returns are whitespace too",
         head4 + "dimensions\t2\r\n1\t1\r\nspacing 1\t1 1\r\nline 7\r\nline 8\r\nline 9\r\nline 10\r\nAB", 2, 1, 1, 1,
         1, 1, "AB", false},
        {"signs, a leading dot and an exponent",
         head4 + "dimensions +2 1 +1\nspacing 1.5e0 -2 .25\n" + trailing + "AB", 2, 1, 1, 1.5f, -2, 0.25f, "AB",
         false},
        {"bytes 10 and 32 at the start of the data are data", volume_header(2, 2, 1) + "\n \x07\x08", 2, 2, 1, 1, 1, 1,
         "\n \x07\x08", false},
        {"a blank last header line is one skipped line", head4 + dims211 + "line 7\nline 8\nline 9\n\n\nA", 2, 1, 1,
         1, 1, 1, "\nA", false},
        {"an empty file leaves everything at 0 without a warning", "", 0, 0, 0, 0, 0, 0, "", false},
        {"a header only with 2 2 2: warning, the voxels are 0", volume_header(2, 2, 2), 2, 2, 2, 1, 1, 1,
         std::string(8, '\0'), true},
        {"short data: the voxels not read are 0", volume_header(2, 2, 2) + "\1\2\3\4\5", 2, 2, 2, 1, 1, 1,
         std::string("\1\2\3\4\5\0\0\0", 8), true},
        {"bytes past the count are not read", volume_header(2, 1, 1) + "ABCDEF", 2, 1, 1, 1, 1, 1, "AB", false},
        {"a single voxel", volume_header(1, 1, 1) + "Z", 1, 1, 1, 1, 1, 1, "Z", false},
        {"a zero dimension expects no data", volume_header(0, 5, 5) + "ABC", 0, 5, 5, 1, 1, 1, "", false},
        {"a keyword of several megabytes",
         head4 + std::string(5 << 20, 'k') + " 2 1 1\n" + std::string(3 << 20, 's') + " 1 1 1\n" + trailing + "AB",
         2, 1, 1, 1, 1, 1, "AB", false},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.why);
        // Rows must not see each other's values: the empty file expects zeros, which it gets only
        // because nothing was loaded before it.
        reset_grid();
        std::string path = write_volume_file(c.file, "");
        std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        expect_grid(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz);
        // Holds for grids without voxels too: a successful load leaves a non-null pointer even for
        // 0 x 5 x 5, while null is what a failed load leaves.
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(grid_bytes(), c.voxels);
        std::vector<std::string> lines = split_lines(out);
        // A load prints three lines (the path, the dimensions, the voxel sizes) and a fourth only
        // for short data. This is an ASSERT because lines[0] and lines[3] are indexed below.
        ASSERT_EQ(lines.size(), c.warning ? 4u : 3u) << out;
        EXPECT_EQ(lines[0], "Reading " + path);
        if (c.warning) {
            EXPECT_EQ(lines[3], "WARNING: not all data could be read!");
        }
    }
}

// The grid wants 3 * 2 * 1 = 6 bytes and the file has two, so the warning is printed as well.
// Sizes are shown with three decimals, 0.5 as 0.500.
TEST_F(ReadVolume, PrintsExactMessages)
{
    std::string path = write_volume_file(volume_header(3, 2, 1, 0.5f, 1.25f, 3) + "ab", "");
    std::string out = capture_stdout([&] { read_volume(path.c_str()); });
    EXPECT_EQ(out, "Reading " + path + "\n3 x 2 x 1 voxels\nvoxel sizes: 0.500, 1.250, 3.000\n"
                   "WARNING: not all data could be read!\n");
}

// Presets the globals to 3 4 5 and 6 7 8, then loads headers that break off at different places.
// The values are all different, so a kept number also shows which variable it came from.
TEST_F(ReadVolume, UnparsableEntriesKeepPreviousValues)
{
    struct Case {
        const char *why;
        std::string header;
        int nx, ny, nz;
        float sx, sy, sz;
    };
    const std::string head4 = "line 1\nline 2\nline 3\nline 4\n";
    // In the first row no dimension parses and "a" is left unread. The spacing entry then takes
    // "a" as its word and stops at "b", so the real "spacing 1 1 1" is never reached and 6 7 8
    // stay too.
    const Case cases[] = {
        {"dimensions that do not parse keep all three", head4 + "dimensions a b c\nspacing 1 1 1\n" + trailing, 3, 4,
         5, 6, 7, 8},
        // As with scanf, the spacing entry then starts at the bad token: "x" is its word,
        // the 1 its first size, and "spacing" ends it.
        {"a dimension entry cut short keeps the numbers after the bad one",
         head4 + "dimensions 2 x 1\nspacing 1 1 1\n" + trailing, 2, 4, 5, 1, 7, 8},
        {"a spacing entry cut short keeps the sizes after the bad one",
         head4 + "dimensions 1 1 1\nspacing 1.5 x 2\n" + trailing, 1, 1, 1, 1.5f, 7, 8},
        {"a file that ends in the header keeps what was not read", head4 + "dimensions 2 2", 2, 2, 5, 6, 7, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        reset_grid();
        nx = 3, ny = 4, nz = 5;
        sizex = 6, sizey = 7, sizez = 8;
        std::string path = write_volume_file(c.header, "");
        std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        expect_grid(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz);
        EXPECT_NE(volume, nullptr);
        std::vector<std::string> lines = split_lines(out);
        // At least three, not exactly three: these files can also be short of data and then print
        // the warning as a fourth line.
        ASSERT_GE(lines.size(), 3u);
        char dims[100];
        snprintf(dims, sizeof dims, "%d x %d x %d voxels", c.nx, c.ny, c.nz);
        // The printed dimensions are the ones in effect after the load, kept values included, and
        // not only those found in the file.
        EXPECT_EQ(lines[1], dims);
    }
}

// A header whose grid cannot be indexed, or a file that cannot be opened.
struct BadFile {
    const char *why;
    const char *header_dims;  // the dimension entry's numbers
    const char *problem;      // a word the message must contain
};

// Both sides of the limit matter: 46341 * 46341 = 2,147,488,281 is just over 2,147,483,647, while
// 46340 * 46340 = 2,147,395,600 fits and is used by the allocation test. 65536 * 65536 is 2^32,
// which is 0 in 32 bits, and the cube of 2147483647 is near 2^93, so a check made on a wrapped
// product would let these through.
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
    // Everything but the dimensions is well formed, and eight data bytes follow, so the dimensions
    // alone can cause the failure.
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
        // Starts as true, so that the check below passes only if the call really returned false.
        bool ok = true;
        capture_stdout([&] { ok = TryReadVolume(path.c_str(), &error); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(volume, nullptr);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // message begins with this prefix.
        EXPECT_EQ(error.rfind("read_volume(): ", 0), 0u) << error;
        EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
        EXPECT_NE(error.find(b.problem), std::string::npos) << error;
        // The message comes back without a newline; read_volume's own output on stderr does end in
        // one, as the open failure death test requires.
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
        // Each case starts from a loaded grid of two voxels, so the null pointer below is the work
        // of the failed load and not a leftover of the fixture's reset.
        set_grid(2, 1, 1, {7, 8}, 1, 2, 3);
        std::string error;
        std::string out = capture_stdout([&] { EXPECT_FALSE(TryReadVolume(c.path.c_str(), &error)); });
        // Only the path line appears, since the load stops before there are dimensions or sizes to
        // print.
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
        // Puts a backslash before each character with a meaning in a regular expression: "a.vol"
        // becomes "a\.vol", and the parentheses of "read_volume()" no longer form a group.
        if (strchr("\\^$.|?*+()[]{}", ch))
            r += '\\';
        r += ch;
    }
    return r;
}

TEST(ReadVolumeDeathTest, OpenFailureExits255WithMessageOnStderr)
{
    std::string missing = temp_path("no-such.vol");
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
    // With both "^" and "$" the pattern must cover all of stderr, so an extra line would fail the
    // test.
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
        // The ".*" leaves the wording between the path and the problem word open, so the table
        // needs only the word that tells the two kinds of failure apart.
        EXPECT_EXIT(read_volume(path.c_str()), testing::ExitedWithCode(255),
                    "^" + quote_regex("read_volume(): '" + path + "'") + ".*" + b.problem);
    }
}

// Caps the address space at what the process uses plus 512 MB, then reads the file.
[[maybe_unused]] static void read_volume_with_little_memory(const char *path)
{
    // The cap must be in place before the read. 512 << 20 is 536,870,912 bytes, about a quarter of
    // what the 46340 x 46340 grid asks for.
    limit_address_space_to_use_plus((512u << 20));
    read_volume(path);
    // Reached only if the read returns. Status 4 differs from the expected 255, so a load that
    // unexpectedly succeeds fails the test.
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
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the child opens it. Two data bytes are enough, because the allocation fails before
    // the voxels are read.
    std::ofstream(path) << "line 1\nline 2\nline 3\nline 4\ndimensions 46340 46340 1\nspacing 1 1 1\n" << trailing
                        << "AB";
    // GoogleTest restores its flags after each test, so the style set here does not carry over to
    // later ones.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern fixes the file name but leaves the directory open, and it checks that the
    // message states the exact byte count.
    EXPECT_EXIT(read_volume_with_little_memory(path.c_str()), testing::ExitedWithCode(255),
                "^read_volume\\(\\): '/[^']*/too-big-to-allocate\\.vol' needs 2147395600 bytes for its voxels "
                "and they could not be allocated");
#endif
}

// ---- write_volume ----

static std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one, so callers
    // create the directory first.
    if (!d)
        return names;
    // readdir promises no order. The callers expect at most one name, so the list is not sorted; a
    // test with more names would have to sort it.
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

TEST_F(ReadVolume, WriteVolumeRoundTrips)
{
    struct Case {
        const char *why;
        const char *note;
        int w, h, d;
        float sx, sy, sz;
        std::vector<unsigned char> voxels;
    };
    // Holds 255 down to 0, each byte value once, which fills the grid of 8 * 4 * 8 = 256 voxels.
    std::vector<unsigned char> all(256);
    for (int v = 0; v < 256; v++)
        all[v] = (unsigned char)(255 - v);
    // The case table keeps only a pointer to this text, so the string must outlive the table.
    static const std::string long_note(1000, 'n');
    // Starts with a newline and a space, which a reader that skipped whitespace after the header
    // would swallow, shifting every later voxel.
    std::vector<unsigned char> spaces = {'\n', ' ', '\n', '\r', '\t', ' ', 0, 255};
    // The notes try to upset the header: newlines inside one, or 1000 characters against the 254
    // that one skipped read takes, must not move the entries or the data. Sizes such as 1/3 and
    // 1e-7 need enough digits in the text to survive the trip.
    const Case cases[] = {
        {"every byte value, unequal sizes", "synthetic", 8, 4, 8, 1, 1, 1.5f, all},
        {"whitespace bytes first, a note with newlines", "two\nlines\r\n", 2, 2, 2, 0.1f, 1.0f / 3, 1e-7f, spaces},
        {"an empty grid", "", 0, 0, 0, 2, 2, 2, {}},
        {"a note longer than a header line may be", long_note.c_str(), 2, 1, 1, 1, 1, 1, {7, 9}},
    };
    // A directory used by this test alone, so that its listing shows exactly what the writer left
    // behind. The cases share one path, so from the second on a write also replaces an existing
    // file.
    std::string dir = temp_path("roundtrip");
    mkdir_for_test(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = dir + "/out.vol";
        std::string error;
        ASSERT_TRUE(WriteVolume(path.c_str(), c.note, c.voxels.data(), c.w, c.h, c.d, c.sx, c.sy, c.sz, &error))
            << error;
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"out.vol"});  // no temporary left
        reset_grid();
        std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        // Three lines mean no short-data warning: the file holds every voxel that its header
        // promises.
        EXPECT_EQ(split_lines(out).size(), 3u) << out;
        expect_grid(c.w, c.h, c.d, c.sx, c.sy, c.sz);
        EXPECT_EQ(grid_bytes(), std::string(c.voxels.begin(), c.voxels.end()));
    }
}

TEST_F(ReadVolume, WriteVolumeFailsCleanly)
{
    unsigned char voxels[8] = {};
    std::string error;
    std::string in_missing_dir = temp_path("no-such-dir/out.vol");
    EXPECT_FALSE(WriteVolume(in_missing_dir.c_str(), "", voxels, 2, 2, 2, 1, 1, 1, &error));
    EXPECT_EQ(error,
              "write_volume(): Could not open file '" + in_missing_dir + "' for writing: No such file or directory");

    std::string dir = temp_path("write-fails");
    mkdir_for_test(dir);
    std::string path = dir + "/out.vol";
    EXPECT_FALSE(WriteVolume(path.c_str(), "", voxels, -1, 2, 2, 1, 1, 1, &error));
    EXPECT_EQ(error.rfind("write_volume(): '" + path + "'", 0), 0u) << error;
    // 65536 * 65536 is 2^32 voxels while the buffer has eight, so the refusal has to come before
    // any voxel is read from it.
    EXPECT_FALSE(WriteVolume(path.c_str(), "", voxels, 65536, 65536, 1, 1, 1, 1, &error));
    // Neither refused write may leave the target or a temporary behind.
    EXPECT_TRUE(directory_entries(dir).empty());

    // A directory in the way: the rename fails and the temporary is removed.
    mkdir_for_test(path);
    EXPECT_FALSE(WriteVolume(path.c_str(), "", voxels, 2, 2, 2, 1, 1, 1, &error));
    EXPECT_EQ(error, "write_volume(): Could not write file '" + path + "': Is a directory");
    // The one entry left is the directory that stood in the way, still under its name.
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"out.vol"});
}

TEST_F(ReadVolume, VolumeWrittenInPiecesIsTheWholeWrite)
{
    std::vector<unsigned char> voxels(4 * 3 * 5);
    // 7 is odd, so the 60 values differ modulo 256, and a piece that is lost, repeated or
    // misplaced changes the file.
    for (size_t i = 0; i < voxels.size(); i++)
        voxels[i] = (unsigned char)(i * 7);
    std::string whole = temp_path("whole.vol"), pieces = temp_path("pieces.vol"), error;
    ASSERT_TRUE(WriteVolume(whole.c_str(), "note", voxels.data(), 4, 3, 5, 1, 2, 3, &error)) << error;
    volume_writer w;
    ASSERT_TRUE(BeginVolumeFile(&w, pieces.c_str(), "note", 4, 3, 5, 1, 2, 3, &error)) << error;
    // The pieces follow each other without gaps: 12 voxels from 0, 24 from 12 and 24 from 36,
    // which makes 60. The writer takes no position, so the order of the calls is the order in the
    // file.
    for (size_t at : {0, 12, 36})
        WriteVolumeVoxels(&w, &voxels[at], at == 36 ? 24 : at == 12 ? 24 : 12);
    ASSERT_TRUE(FinishVolumeFile(&w, &error)) << error;
    // Compares the whole files, header included, and in binary mode so that no byte is translated.
    std::ifstream a(whole, std::ios::binary), b(pieces, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

    // Past the viewer's 2^31 voxels: the header is written and reads back; the voxels are a
    // short file's zeros.
    std::string huge = temp_path("huge.vol");
    // The writer is used again once the first file is finished. Unlike WriteVolume, which refuses
    // 65536 x 65536 x 1, writing in pieces accepts a grid larger than an int can index.
    ASSERT_TRUE(BeginVolumeFile(&w, huge.c_str(), "huge", 65536, 65536, 2, 1, 1, 1, &error)) << error;
    ASSERT_TRUE(FinishVolumeFile(&w, &error)) << error;
    volume_file v;
    capture_stdout([&] { ASSERT_TRUE(OpenVolumeFile(huge.c_str(), &v, &error)) << error; });
    EXPECT_EQ(v.nx, 65536);
    EXPECT_EQ(v.nz, 2);
    // No voxel was written, so both slices are missing in full: 8,589,934,592 voxels. The LL
    // suffix keeps the product in 64 bits.
    EXPECT_EQ(MissingVoxels(v, 0, 2), 65536LL * 65536 * 2);
    CloseVolumeFile(&v);
}

// ---- open_volume_file and read_volume_slices ----

// Reads slices [z0, z0 + count) of path through the slab reader; "" on any failure.
static std::string read_slices(const std::string &path, long long z0, long long count)
{
    volume_file v;
    std::string error, bytes;
    capture_stdout([&] {
        if (OpenVolumeFile(path.c_str(), &v, &error)) {
            // Filled with '?' so that a byte the reader leaves untouched shows up in the
            // comparison and does not pass for a zero.
            bytes.assign((size_t)(v.nx * v.ny * count), '?');
            if (!ReadVolumeSlices(v, z0, count, (unsigned char *)&bytes[0], &error))
                bytes.clear();
        }
    });
    // Runs on every path, also after a failed open, so closing has to accept a volume_file that
    // was never opened successfully.
    CloseVolumeFile(&v);
    return bytes;
}

TEST(ReadVolumeSlices, HeaderByTheReadersRulesAndSlicesAtTheirOffsets)
{
    // 3 x 2 voxels a slice, four slices: slice z holds bytes 'a' + 6z ...
    std::string data;
    for (int i = 0; i < 24; i++)
        data += (char)('a' + i);
    struct Case {
        const char *why;
        std::string file;
        long long z0, count;
        std::string expected;
    };
    // The long first line takes two of the four skipped reads and the next two lines the rest. The
    // dimensions 3 2 4 are spread over lines, and the spacing entry starts on the line where they
    // end.
    const std::string odd_header = std::string(300, 'h') + "\nline 2\nline 3\ndimensions\n3\n\n2 4 spacing 1 1 2\n" +
                                   trailing;
    // A slice is six bytes, so slice 2 starts at byte 12. With 15 bytes of data, slices 1 and 2
    // cover bytes 6 to 17: nine are there and three become zeros. With seven bytes, slice 2 starts
    // past the end and is all zeros, which is not an error.
    const Case cases[] = {
        {"every slice", volume_header(3, 2, 4) + data, 0, 4, data},
        {"one slice inside", volume_header(3, 2, 4) + data, 2, 1, data.substr(12, 6)},
        {"a long first line and entries over several lines", odd_header + data, 1, 2, data.substr(6, 12)},
        {"bytes past the grid are not read", volume_header(3, 2, 4) + data + "XYZ", 3, 1, data.substr(18, 6)},
        {"short data: the slice cut short ends in zeros", volume_header(3, 2, 4) + data.substr(0, 15), 1, 2,
         data.substr(6, 9) + std::string(3, '\0')},
        {"short data: a slice wholly past the end is zeros", volume_header(3, 2, 4) + data.substr(0, 7), 2, 2,
         std::string(12, '\0')},
        {"a header only", volume_header(3, 2, 4), 0, 4, std::string(24, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(read_slices(write_volume_file(c.file, ""), c.z0, c.count), c.expected);
    }
}

TEST(ReadVolumeSlices, PrintsTheReadersLinesAndKeepsTheHeader)
{
    std::string path = write_volume_file(volume_header(3, 2, 1, 0.5f, 1.25f, 3) + "abcdef", "");
    volume_file v;
    std::string error;
    std::string out = capture_stdout([&] { EXPECT_TRUE(OpenVolumeFile(path.c_str(), &v, &error)); });
    EXPECT_EQ(out, "Reading " + path + "\n3 x 2 x 1 voxels\nvoxel sizes: 0.500, 1.250, 3.000\n");
    EXPECT_EQ(v.nx, 3);
    EXPECT_EQ(v.ny, 2);
    EXPECT_EQ(v.nz, 1);
    EXPECT_EQ(v.sizey, 1.25f);
    // The data starts right after the header text, and the size of the file is the offset plus the
    // six voxels.
    EXPECT_EQ(v.data_offset, (long long)volume_header(3, 2, 1, 0.5f, 1.25f, 3).size());
    EXPECT_EQ(v.file_bytes, v.data_offset + 6);
    CloseVolumeFile(&v);
}

// Past 2^31 voxels and 4 GB of offset, as a sparse file: 4096 x 256 voxels a slice, 5000
// slices, one marked slice far into it. The holes read as zeros and cost no disk.
TEST(ReadVolumeSlices, SixtyFourBitOffsetsInASparseFile)
{
    // A slice is 1,048,576 bytes, so the marked one starts 4,718,592,000 bytes into the data,
    // above 2^32 = 4,294,967,296. An offset cut to 32 bits would land in a hole and read zeros.
    const int sx = 4096, sy = 256, sz = 5000, marked = 4500;
    const std::string header = volume_header(sx, sy, sz);
    std::string path = write_volume_file(header, "");
    const long long slice = (long long)sx * sy;
    // truncate extends the file to its full length here without writing the voxels.
    ASSERT_EQ(truncate(path.c_str(), (off_t)(header.size() + slice * sz)), 0);
    {
        // Opening for both input and output keeps the file's contents, where output alone would
        // empty it. The block closes the stream, so the mark is written out before the slices are
        // read.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((std::streamoff)(header.size() + slice * marked + 7));
        f << "mark";
    }
    // Asks for the slice before the marked one as well, so the mark must appear in the second half
    // of the buffer, at slice + 7.
    std::string two = read_slices(path, marked - 1, 2);
    ASSERT_EQ(two.size(), (size_t)(2 * slice));
    EXPECT_EQ(two.substr((size_t)slice + 7, 4), "mark");
    EXPECT_EQ(two.find_first_not_of('\0'), (size_t)slice + 7);
    // The four letters take offsets 7 to 10 of the slice; with the check above, this shows that
    // every other byte is zero.
    EXPECT_EQ(two.find_last_not_of('\0'), (size_t)slice + 10);
    unlink(path.c_str());
}

TEST(ReadVolumeSlices, RefusesWhatCannotBeReadAtOffsets)
{
    std::string fifo = temp_path("slices.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A writer that closes at once, so that opening the pipe for reading does not block.
    std::thread writer([&] { std::ofstream(fifo) << volume_header(2, 2, 2) << "abcdefgh"; });
    struct Case { const char *why; std::string path, error; };
    const std::string negative = write_volume_file(volume_header(2, -2, 2), "");
    const Case cases[] = {
        {"a missing file", temp_path("no-such.vol"),
         "read_volume(): Could not open file '" + temp_path("no-such.vol") + "' for reading!"},
        {"a directory", temp_path(""), "read_volume(): Could not open file '" + temp_path("") + "' for reading!"},
        {"a pipe", fifo, "read_volume(): '" + fifo + "' is not a regular file: its slices cannot be read at offsets"},
        {"a negative dimension", negative, "read_volume(): '" + negative + "' has a negative dimension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        volume_file v;
        std::string error;
        capture_stdout([&] { EXPECT_FALSE(OpenVolumeFile(c.path.c_str(), &v, &error)); });
        EXPECT_EQ(error, c.error);
        // A refused open leaves no file in v, for the pipe and the negative dimension too, where
        // the path itself exists.
        EXPECT_EQ(v.file, nullptr);
    }
    // The writer's open returns only once the pipe is opened for reading, so the join belongs
    // after the loop. Destroying a thread that was not joined would end the program.
    writer.join();
}

// ---- voxel2idx and get_cell ----

TEST(Voxel2Idx, StorageOrderIsXFastestThenYThenZ)
{
    // The index is x + nx * (y + ny * z). The last voxel gives 2 + 3 * (3 + 4 * 4) = 59, one less
    // than the 60 voxels. Only the dimensions are needed, so no grid is loaded.
    nx = 3, ny = 4, nz = 5;
    EXPECT_EQ(voxel2idx(0, 0, 0), 0);
    EXPECT_EQ(voxel2idx(1, 0, 0), 1);
    EXPECT_EQ(voxel2idx(0, 1, 0), 3);
    EXPECT_EQ(voxel2idx(0, 0, 1), 12);
    EXPECT_EQ(voxel2idx(2, 3, 4), 59);
}

TEST(GetCell, CornersInTheirNumberingInIndexUnits)
{
    struct Case {
        const char *why;
        int nx;
        std::vector<unsigned char> bytes;
        float sx, sy, sz;
        int i;  // the cell (i, 0, 0)
        unsigned char values[8];
    };
    // In the grid of width 3 a step in y adds 3 to the index and a step in z adds 6. Cell 1
    // therefore has 1 at corner 0, 4 at corner 2 and 7 at corner 4. Each byte equals its index, so
    // the expected values are also the indices read.
    const Case cases[] = {
        {"2 x 2 x 2: the voxel sizes do not scale the corners", 2, {0, 1, 2, 3, 4, 5, 6, 7}, 2, 3, 4, 0,
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"3 x 2 x 2, cell 0", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1, 1, 1, 0,
         {0, 1, 3, 4, 6, 7, 9, 10}},
        {"3 x 2 x 2, cell 1", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1, 1, 1, 1,
         {1, 2, 4, 5, 7, 8, 10, 11}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        set_grid(k.nx, 2, 2, k.bytes, k.sx, k.sy, k.sz);
        cell c = get_cell(k.i, 0, 0);
        for (int n = 0; n < 8; n++) {
            EXPECT_EQ(c.value[n], k.values[n]) << "corner " << n;
            // The bits of the corner number are its offsets: bit 0 for x, bit 1 for y, bit 2 for
            // z. Corner 5 is thus (i + 1, 0, 1), whatever the voxel sizes are.
            EXPECT_EQ(c.p[n].x, (float)(k.i + (n & 1))) << "corner " << n;
            EXPECT_EQ(c.p[n].y, (float)((n >> 1) & 1)) << "corner " << n;
            EXPECT_EQ(c.p[n].z, (float)((n >> 2) & 1)) << "corner " << n;
        }
    }
}

TEST(IsovalueFromArgument, ReadsLikeAtoiThenKeepsTheLowEightBits)
{
    for (const isovalue_argument_case &c : IsovalueArgumentCases()) {
        SCOPED_TRACE(c.why);
        // The message puts the argument in quotes, so that blanks in it can be seen when a case
        // fails.
        EXPECT_EQ(IsovalueFromArgument(c.text), c.isovalue) << "'" << c.text << "'";
    }
}
