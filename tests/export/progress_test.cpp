// The stream's progress line.
#include "export/progress.h"

#include "gtest/gtest.h"

TEST(FormatProgressLine, FractionRateAndTimeLeft)
{
    // 512 slices of 4194304 voxels in 4 s make 536.9 M voxels/s; the other 1536, at 128 slices a
    // second, need 12 s.
    EXPECT_EQ(FormatProgressLine(512, 2048, 4194304, 4), "slices 512/2048 (25.0%), 537 M voxels/s, 12 s left");
    EXPECT_EQ(FormatProgressLine(2048, 2048, 4194304, 16), "slices 2048/2048 (100.0%), 537 M voxels/s");
    EXPECT_EQ(FormatProgressLine(0, 100, 1000, 0), "slices 0/100 (0.0%), 0 M voxels/s");
    EXPECT_EQ(FormatProgressLine(0, 0, 1000, 1), "slices 0/0 (100.0%), 0 M voxels/s");
}
