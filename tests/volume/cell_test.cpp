// Voxel indexing and the cell between eight neighbouring voxels.
#include "volume/volume.h"

#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

// Checks a voxel's flat index and then the eight values and positions of a cell's corners, on
// grids small enough to follow by hand. The volume module keeps its grid in globals, so each test
// sets the grid size, or the whole grid, before it calls the function it checks.
TEST(Voxel2Idx, StorageOrderIsXFastestThenYThenZ)
{
    nx = 3, ny = 4, nz = 5;
    EXPECT_EQ(voxel2idx(0, 0, 0), 0);
    EXPECT_EQ(voxel2idx(1, 0, 0), 1);
    EXPECT_EQ(voxel2idx(0, 1, 0), 3);
    EXPECT_EQ(voxel2idx(0, 0, 1), 12);
    // The last voxel of the 60: 2 + 3 * 3 + 4 * 12 = 59.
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
        // Bit 0 of the corner number is the step in x, bit 1 in y, bit 2 in z. Corner 5 of cell 1
        // is at (2, 0, 1), so its value is byte 2 + 6 = 8.
        for (int n = 0; n < 8; n++) {
            EXPECT_EQ(c.value[n], k.values[n]) << "corner " << n;
            EXPECT_EQ(c.p[n].x, (float)(k.i + (n & 1))) << "corner " << n;
            EXPECT_EQ(c.p[n].y, (float)((n >> 1) & 1)) << "corner " << n;
            EXPECT_EQ(c.p[n].z, (float)((n >> 2) & 1)) << "corner " << n;
        }
    }
}
