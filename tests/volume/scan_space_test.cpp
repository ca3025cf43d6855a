// The scanner-frame header lines: written within the reader's line length, read back exactly,
// refused when damaged, and invisible to the volume reader.
#include "volume/scan_space.h"

#include <cmath>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume.h"
#include "volume/volume_fixture.h"

TEST_F(ReadVolume, ScanSpaceLinesRoundTripAndLeaveTheGridAsItWas)
{
    scan_space longest;  // %.17g's longest numbers, a units word past its limit
    // Each of these prints as 24 characters: a sign, 17 digits with their point, and "e-300".
    for (double &v : longest.origin)
        v = -1.2345678901234567e-300;
    for (double &v : longest.direction)
        v = -1.2345678901234567e-300;
    // A diagonal this close to -1 gives the columns unit length, which the reader demands, while
    // the tiny entries beside it change nothing. The direction line then has 9 characters for its
    // word, 6 * 25 for the tiny numbers and 3 * 21 for the diagonal, 222 in all.
    longest.direction[0] = longest.direction[4] = longest.direction[8] = -0.99999999999999989;
    longest.units = std::string(100, 'u');
    scan_space turned;
    const double c = std::cos(0.5), s = std::sin(0.5);
    // Row by row, a turn by 0.5 radians about z with the z axis mirrored. The columns are the
    // grid's axes, and they stay at right angles with length 1.
    const double d[9] = {c, -s, 0, s, c, 0, 0, 0, -1};
    for (int k = 0; k < 9; k++)
        turned.direction[k] = d[k];
    // 1.0 / 3 has no short decimal form, so it only comes back equal if enough digits are written.
    turned.origin[0] = 90, turned.origin[1] = -125.5, turned.origin[2] = 1.0 / 3;
    turned.units = "um";
    const std::vector<unsigned char> voxels = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string plain = temp_path("plain.vol"), error;
    ASSERT_TRUE(WriteVolume(plain.c_str(), "note", voxels.data(), 2, 2, 2, 1, 2, 3, &error)) << error;
    reset_grid();
    // The output and grid of the volume without a frame are what both framed volumes are compared
    // with below.
    const std::string plain_out = capture_stdout([&] { read_volume(plain.c_str()); });
    const std::string plain_bytes = grid_bytes();
    scan_space got;
    // False with an empty error means that the volume has no frame. A damaged frame also returns
    // false, but with a message, so callers need both to tell the two apart.
    EXPECT_FALSE(ReadScanSpace(plain.c_str(), &got, &error));  // make_volume's lines are not a frame
    EXPECT_TRUE(error.empty()) << error;

    for (const scan_space *space : {&longest, &turned}) {
        const std::string lines = FormatScanSpaceLines(*space);
        size_t start = 0;
        // Measures each line without its line break.
        for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
            EXPECT_LE(end - start, 253u) << lines;
        std::string framed = temp_path("framed.vol");
        ASSERT_TRUE(WriteVolume(framed.c_str(), "note", voxels.data(), 2, 2, 2, 1, 2, 3, &error, space)) << error;
        reset_grid();
        const std::string out = capture_stdout([&] { read_volume(framed.c_str()); });
        EXPECT_EQ(out.substr(out.find('\n')), plain_out.substr(plain_out.find('\n')));  // past "Reading NAME"
        expect_grid(2, 2, 2, 1, 2, 3);
        EXPECT_EQ(grid_bytes(), plain_bytes);
        scan_space kept;  // the reader's own copy of the lines, for a header read once (a pipe)
        // volume_free_lines is filled by read_volume, so this has to follow the read of the framed
        // file and come before the next reset_grid.
        ASSERT_TRUE(ParseScanSpace(framed.c_str(), volume_free_lines, &kept, &error)) << error;
        EXPECT_EQ(FormatScanSpaceLines(kept), lines);
        ASSERT_TRUE(ReadScanSpace(framed.c_str(), &got, &error)) << error;
        // Exact comparison is meant: 17 significant digits are enough to restore a double bit for
        // bit.
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(got.origin[k], space->origin[k]);
        for (int k = 0; k < 9; k++)
            EXPECT_EQ(got.direction[k], space->direction[k]);
        // Units are cut to 32 characters, so 100 of them come back as the first 32.
        EXPECT_EQ(got.units, space == &turned ? "um" : std::string(32, 'u'));
    }
}

TEST_F(ReadVolume, DamagedScanSpaceLinesAreRefused)
{
    struct Case {
        const char *why;
        const char *lines;
    };
    // One recognisable line is enough to count as a damaged frame, even if the other is free text.
    // The flat direction has a third column of zeros and so no inverse. "inf" can be parsed as a
    // number, so it takes a separate check that the values are finite.
    const Case cases[] = {
        {"a direction of eight numbers", "origin 1 2 3 units mm\ndirection 1 0 0 0 1 0 0 0\n"},
        {"no direction line", "origin 1 2 3 units mm\nsomething else\n"},
        {"no origin line", "free text\ndirection 1 0 0 0 1 0 0 0 1\n"},
        {"a word among the numbers", "origin 1 two 3 units mm\ndirection 1 0 0 0 1 0 0 0 1\n"},
        {"text after the numbers", "origin 1 2 3 units mm\ndirection 1 0 0 0 1 0 0 0 1 more\n"},
        {"text after the origin's unit", "origin 1 2 3 units mm more\ndirection 1 0 0 0 1 0 0 0 1\n"},
        {"a flat direction", "origin 1 2 3 units mm\ndirection 1 0 0 0 1 0 0 0 0\n"},
        {"an infinite origin", "origin inf 2 3 units mm\ndirection 1 0 0 0 1 0 0 0 1\n"},
        {"no units", "origin 1 2 3\ndirection 1 0 0 0 1 0 0 0 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = write_volume_file(std::string("isoview volume\nsource: x\n") + c.lines +
                                                       "dimensions 1 1 1\nspacing 1 1 1\na\nb\nc\nd\n",
                                                   "\x07");
        scan_space got;
        got.origin[0] = 42;
        std::string error;
        EXPECT_FALSE(ReadScanSpace(path.c_str(), &got, &error));
        EXPECT_NE(error.find("origin and direction lines"), std::string::npos) << error;
        EXPECT_EQ(got.origin[0], 42);  // untouched
        reset_grid();
        capture_stdout([&] { read_volume(path.c_str()); });  // the viewer's reader does not care
        expect_grid(1, 1, 1, 1, 1, 1);
    }
    scan_space got;
    std::string error;
    // A file that cannot be opened is reported like a volume without a frame: false, with no
    // message.
    EXPECT_FALSE(ReadScanSpace(temp_path("no-such.vol").c_str(), &got, &error));
    EXPECT_TRUE(error.empty());
}

// A direction turns and mirrors the grid; a shear still places it (its normals then need the
// inverse transpose), but a direction that scales it is no scanner's frame.
TEST(ScanSpace, DirectionFaultsNameTheColumns)
{
    // The column (h, h, 0) has length 1 and lies 45 degrees from x, so the shear case changes an
    // angle but no length.
    const double h = std::sqrt(0.5);
    struct Case {
        const char *why;
        double direction[9];
        const char *fault;
        bool scales;
    };
    // Columns are numbered from 1. A determinant alone would miss the last two cases: 1e100 cubed
    // is 1e300, still finite, and 1e300 * 1e-300 is 1. The square of 1e300 overflows a double, so
    // a plain sum of squares could not give the length 1e+300 in the message.
    const Case cases[] = {
        {"the identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, "", false},
        {"a turn and a mirror", {h, h, 0, h, -h, 0, 0, 0, -1}, "", false},
        {"y's axis sheared 45 degrees toward x", {1, h, 0, 0, h, 0, 0, 0, 1},
         "its columns 1 and 2 are 45 degrees apart, not 90", false},
        {"x scaled by 2", {2, 0, 0, 0, 1, 0, 0, 0, 1}, "its column 1 has length 2, not 1", true},
        {"columns 1e100 long, a finite determinant", {1e100, 0, 0, 0, 1e100, 0, 0, 0, 1e100},
         "its column 1 has length 1e+100, not 1", true},
        {"1e300 by 1e-300, determinant 1", {1e300, 0, 0, 0, 1e-300, 0, 0, 0, 1}, "its column 1 has length 1e+300, not 1",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Starts as the opposite of the expected answer, so the call has to set it even when it
        // finds no fault.
        bool scales = !c.scales;
        EXPECT_EQ(FindDirectionFault(c.direction, &scales), c.fault);
        EXPECT_EQ(scales, c.scales);
    }
}

TEST_F(ReadVolume, ScalingDirectionIsRefused)
{
    // The lines are well formed and the determinant is finite, so only the column lengths can
    // refuse this frame. The message carries FindDirectionFault's text, not the one for damaged
    // lines.
    const std::string path = write_volume_file("isoview volume\nsource: x\norigin 0 0 0 units mm\n"
                                               "direction 1e100 0 0 0 1e100 0 0 0 1e100\n"
                                               "dimensions 1 1 1\nspacing 1 1 1\na\nb\nc\nd\n",
                                               "\x07");
    scan_space got;
    std::string error;
    EXPECT_FALSE(ReadScanSpace(path.c_str(), &got, &error));
    EXPECT_EQ(error, "'" + path + "': its direction is not a turn: its column 1 has length 1e+100, not 1");
}
