// The stream's progress line.
#include "export/progress.h"

#include "gtest/gtest.h"

TEST(FormatProgressLine, FractionRateAndTimeLeft)
{
    // 512 slices of 4194304 voxels in 4 s make 537 M voxels/s; the other 1536, at 128 slices/s,
    // need 12 s.
    EXPECT_EQ(FormatProgressLine(512, 2048, 4194304, 4), "slices 512/2048 (25.0%), 537 M voxels/s, 12 s left");
    EXPECT_EQ(FormatProgressLine(2048, 2048, 4194304, 16), "slices 2048/2048 (100.0%), 537 M voxels/s");
    // With no time elapsed the rate reads 0 and no time left is given.
    EXPECT_EQ(FormatProgressLine(0, 100, 1000, 0), "slices 0/100 (0.0%), 0 M voxels/s");
    // Zero of zero slices counts as complete.
    EXPECT_EQ(FormatProgressLine(0, 0, 1000, 1), "slices 0/0 (100.0%), 0 M voxels/s");
    // Two phases, each its own 0..100 % and time left.
    EXPECT_EQ(FormatProgressLine(1024, 1024, 1000000, 0.5, 0, 2), "count: slices 1024/1024 (100.0%), 2048 M voxels/s");
    EXPECT_EQ(FormatProgressLine(256, 1024, 1000000, 8, 1, 2), "write: slices 256/1024 (25.0%), 32 M voxels/s, 24 s left");
}
