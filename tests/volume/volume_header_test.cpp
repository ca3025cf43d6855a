// The volume file's header: its line and token rules, the lines it prints, and entries
// that do not parse.
#include "volume/volume.h"

#include <string>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume_fixture.h"

namespace {

// Writes whole volume files, loads them with read_volume and checks the globals it fills and the
// lines it prints. A header is four skipped lines, a dimension and a spacing entry of one word and
// three numbers each, and four more skipped lines; the voxels follow at once. Skipped lines are
// counted in reads of limited length, while the entries are read as tokens, so line breaks matter
// only to the former. As the grid is global, each table row starts with reset_grid, and the last
// test then plants values to see which ones survive.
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
    const std::string head4 = head3 + "line 4\n";
    const std::string dims211 = "dimensions 2 1 1\nspacing 1 1 1\n";
    // One read takes up to 254 bytes, newline included. A line of 253 characters just fits; with
    // 254 the newline is left over and uses up a second read, so those files have one line fewer.
    // Whitespace after the last size is skipped before the four trailing lines are counted, but a
    // blank line among those four counts as one, and whitespace after them is already voxel data.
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
        reset_grid();
        // The row's text already holds header and voxels, so there is no separate data to append.
        std::string path = write_volume_file(c.file, "");
        std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        expect_grid(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz);
        // Holds even for grids without voxels, such as the empty file and 0 x 5 x 5. It is an
        // assertion that stops the test because the bytes are read next.
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(grid_bytes(), c.voxels);
        std::vector<std::string> lines = split_lines(out);
        // The name, the dimensions and the voxel sizes are printed for each file, even an empty
        // one; the warning is a fourth line. The count must be right before the lines are indexed.
        ASSERT_EQ(lines.size(), c.warning ? 4u : 3u) << out;
        EXPECT_EQ(lines[0], "Reading " + path);
        if (c.warning) {
            EXPECT_EQ(lines[3], "WARNING: not all data could be read!");
        }
    }
}

TEST_F(ReadVolume, PrintsExactMessages)
{
    // Two bytes for six voxels, so that the warning is part of the output compared. The sizes are
    // printed with three decimals.
    std::string path = write_volume_file(volume_header(3, 2, 1, 0.5f, 1.25f, 3) + "ab", "");
    std::string out = capture_stdout([&] { read_volume(path.c_str()); });
    EXPECT_EQ(out, "Reading " + path + "\n3 x 2 x 1 voxels\nvoxel sizes: 0.500, 1.250, 3.000\n"
                   "WARNING: not all data could be read!\n");
}

TEST_F(ReadVolume, UnparsableEntriesKeepPreviousValues)
{
    struct Case {
        const char *why;
        std::string header;
        int nx, ny, nz;
        float sx, sy, sz;
    };
    const std::string head4 = "line 1\nline 2\nline 3\nline 4\n";
    // A number that fails to parse stays in the input and becomes the word of the next entry. In
    // the first row "a" is left over, so the spacing entry takes it as its word and stops at "b":
    // the sizes stay 6, 7, 8 although the file says 1 1 1.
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
        // Six different values, so that a kept one shows which variable it came from. They have to
        // be set after reset_grid, which would clear them, and before the read.
        nx = 3, ny = 4, nz = 5;
        sizex = 6, sizey = 7, sizez = 8;
        std::string path = write_volume_file(c.header, "");
        std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        expect_grid(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz);
        EXPECT_NE(volume, nullptr);
        std::vector<std::string> lines = split_lines(out);
        // The files hold no voxel bytes, so a warning may follow the three usual lines; the exact
        // number is left open here.
        ASSERT_GE(lines.size(), 3u);
        char dims[100];
        // The printed dimensions must be the mixture of new and kept values, not what the file
        // says.
        snprintf(dims, sizeof dims, "%d x %d x %d voxels", c.nx, c.ny, c.nz);
        EXPECT_EQ(lines[1], dims);
    }
}
