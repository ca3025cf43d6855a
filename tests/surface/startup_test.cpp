// The start-up shared by the viewer and isosurf: the reader's lines, then the isovalue's.
#include "surface/startup.h"

#include <string>

#include "surface/arrays.h"
#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume.h"

TEST(ReadVolumeAtIsovalue, LoadsTheGridThenSetsAndPrintsTheIsovalue)
{
    reset_grid();
    isovalue = 128;
    std::string file = write_volume_file(volume_header(2, 1, 1, 1.5f), "AB");
    std::string out = capture_stdout([&] { ReadVolumeAtIsovalue(file.c_str(), 44); });
    EXPECT_EQ(out, "Reading " + file + "\n2 x 1 x 1 voxels\nvoxel sizes: 1.500, 1.000, 1.000\nIso-value = 44\n");
    EXPECT_EQ(isovalue, 44);
    EXPECT_EQ(grid_bytes(), "AB");
    reset_grid();
}

// The isovalue line would tell a script the load went well: it is never printed after a failure.
TEST(ReadVolumeAtIsovalueDeathTest, AFileThatCannotBeOpenedEndsTheProcessBeforeTheIsovalue)
{
    std::string missing = temp_path("no-such.vol");
    EXPECT_EXIT(
        {
            std::string out = capture_stdout([&] { ReadVolumeAtIsovalue(missing.c_str(), 44); });
            fprintf(stderr, "not reached: %s", out.c_str());
        },
        testing::ExitedWithCode(255), "^read_volume\\(\\): Could not open file '.*no-such.vol' for reading!\n$");
}

// A tool's form: the same message, then the system's reason; a file that opens but cannot
// be used gets no reason line, since its message says what is wrong.
TEST(ReadVolumeAtIsovalueDeathTest, AToolAddsTheSystemsReason)
{
    std::string missing = temp_path("no-such.vol");
    EXPECT_EXIT(ReadVolumeAtIsovalue(missing.c_str(), 44, "isosurf"), testing::ExitedWithCode(255),
                "^read_volume\\(\\): Could not open file '.*no-such.vol' for reading!\n"
                "isosurf: '.*no-such.vol': No such file or directory\n$");
    std::string negative = write_volume_file("1\n2\n3\n4\ndimensions -1 1 1\nspacing 1 1 1\n7\n8\n9\n10\n", "");
    EXPECT_EXIT(ReadVolumeGivingReason("isosurf", negative.c_str()), testing::ExitedWithCode(255),
                "^read_volume\\(\\): '.*' has a negative dimension\n$");
}
