// The values line: written within the reader's line length, read back exactly, refused when
// damaged, and invisible to the volume reader.
#include "volume/value_scale.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume.h"
#include "volume/volume_fixture.h"

// Writes the same 2 x 2 x 2 voxels first without a map and then with each case's map. The plain
// file's printed output and grid bytes are the baseline, so a difference in a mapped file's load
// can only come from its values line.
TEST_F(ReadVolume, ValuesLineRoundTripsAndLeavesTheGridAsItWas)
{
    const std::vector<unsigned char> voxels = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string plain = temp_path("plain.vol"), error;
    ASSERT_TRUE(WriteVolume(plain.c_str(), "note", voxels.data(), 2, 2, 2, 1, 2, 3, &error)) << error;
    const std::string plain_out = capture_stdout([&] { read_volume(plain.c_str()); });
    const std::string plain_bytes = grid_bytes();
    value_scale got;
    // False with an empty error means that no map is recorded; a damaged line also returns false
    // but fills the error.
    EXPECT_FALSE(ReadVolumeValues(plain.c_str(), &got, &error));  // make_volume's files record no map
    EXPECT_TRUE(error.empty()) << error;

    struct Case {
        const char *why;
        value_scale v;
        // nullptr stands for the 100-letter word, which comes back as its first 32 letters.
        const char *units;  // as read back
    };
    // A units word ends at its first space, so "mg per ml" reads back as "mg", and an empty one is
    // read back as "unknown".
    const Case cases[] = {
        {"a CT's map", {-1024, 4024.0 / 255, "HU"}, "HU"},
        {"%.17g's longest numbers", {-1.2345678901234567e-300, 1.2345678901234567e+300, "unknown"}, "unknown"},
        {"a units word past its limit", {0, 1, std::string(100, 'u')}, nullptr},
        {"units with a space", {0, 1, "mg per ml"}, "mg"},
        {"no units", {0.5, 0.25, ""}, "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string line = FormatValuesLine(c.v);
        EXPECT_LE(line.size(), 254u) << line;
        const std::string path = temp_path("mapped.vol");
        ASSERT_TRUE(WriteVolume(path.c_str(), "note", voxels.data(), 2, 2, 2, 1, 2, 3, &error, nullptr, &c.v))
            << error;
        // Emptied before the load, so that the grid checks below cannot pass on the voxels of an
        // earlier case.
        reset_grid();
        const std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        EXPECT_EQ(out.substr(out.find('\n')), plain_out.substr(plain_out.find('\n')));  // past "Reading NAME"
        expect_grid(2, 2, 2, 1, 2, 3);
        EXPECT_EQ(grid_bytes(), plain_bytes);
        ASSERT_TRUE(ReadVolumeValues(path.c_str(), &got, &error)) << error;
        // Compared exactly, not within a tolerance: 17 significant digits are enough to restore
        // any double.
        EXPECT_EQ(got.offset, c.v.offset);
        EXPECT_EQ(got.step, c.v.step);
        EXPECT_EQ(got.units, c.units ? c.units : std::string(32, 'u'));
    }
}

// Only the first non-blank text after the three spacing numbers counts as the values line. A file
// without one there is not an error, so the error stays empty in every case.
TEST_F(ReadVolume, ValuesLineIsTheFirstAfterTheSpacingEntry)
{
    struct Case {
        const char *why;
        const char *after_spacing;  // the header from the spacing entry's end
        bool recorded;
        double offset;
    };
    const Case cases[] = {
        {"the first line", "\nvalues -1024 2 units HU\nb\nc\nd\n", true, -1024},
        {"after blank lines, which the reader skips", "\n\n  \n  values 3 2 units HU\nb\nc\nd\n", true, 3},
        {"on the same line as the spacing", " values 3 2 units HU\nb\nc\nd\n", true, 3},
        {"the second line is not the values line", "\ntype uchar\nvalues 3 2 units HU\nc\nd\n", false, 0},
        {"in the first four lines", "\na\nb\nc\nd\n", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Each header opens with a well-formed values line of offset 9. Taking it by mistake would
        // return true in the unrecorded cases and give 9 instead of -1024 or 3 in the others.
        const std::string path =
            write_volume_file(std::string("values 9 9 units HU\nx\nx\nx\ndimensions 1 1 1\nspacing 1 1 1") +
                                  c.after_spacing,
                              "\x07");
        value_scale got;
        std::string error;
        EXPECT_EQ(ReadVolumeValues(path.c_str(), &got, &error), c.recorded);
        EXPECT_TRUE(error.empty()) << error;
        if (c.recorded) {
            EXPECT_EQ(got.offset, c.offset);
        }
    }
}

TEST_F(ReadVolume, DamagedValuesLinesAreRefused)
{
    struct Case {
        const char *why;
        const char *line;
    };
    // The overflow case is finite as written, but byte 255 would stand for 0 + 255 * 1e307 =
    // 2.55e309, beyond the largest double of about 1.8e308.
    const Case cases[] = {
        {"one number", "values -1024 units HU"},
        {"a word among the numbers", "values -1024 two units HU"},
        {"no units", "values -1024 2"},
        {"no unit after units", "values -1024 2 units"},
        {"text after the unit", "values -1024 2 units HU more"},
        {"a step of 0", "values -1024 0 units HU"},
        {"a negative step", "values -1024 -2 units HU"},
        {"an infinite offset", "values inf 2 units HU"},
        {"a step whose top value overflows", "values 0 1e307 units HU"},
        {"not a number", "values nan 2 units HU"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The damaged line is itself the first of the four lines after the spacing entry, so the
        // single voxel byte still follows directly after "d".
        const std::string path = write_volume_file(
            std::string("a\nb\nc\nd\ndimensions 1 1 1\nspacing 1 1 1\n") + c.line + "\nb\nc\nd\n", "\x07");
        value_scale got;
        // A marker that no case's line contains, to show that a refused line leaves the caller's
        // scale alone.
        got.offset = 42;
        std::string error;
        EXPECT_FALSE(ReadVolumeValues(path.c_str(), &got, &error));
        EXPECT_NE(error.find("its values line does not read as OFFSET STEP units UNIT"), std::string::npos) << error;
        EXPECT_EQ(got.offset, 42);  // untouched
        reset_grid();
        capture_stdout([&] { read_volume(path.c_str()); });  // the viewer's reader does not care
        expect_grid(1, 1, 1, 1, 1, 1);
    }
    value_scale got;
    std::string error;
    // A file that cannot be opened gives the same answer as one without a map: false and no
    // message.
    EXPECT_FALSE(ReadVolumeValues(temp_path("no-such.vol").c_str(), &got, &error));
    EXPECT_TRUE(error.empty());
}
