// Tests of the connected regions above an isovalue: which voxels are joined, which region is
// kept, and that the surface's pieces never join two regions.
#include <random>
#include <string>
#include <vector>

#include "export/surface_export.h"
#include "gtest/gtest.h"
#include "mesh/mesh.h"
#include "volume/regions.h"

namespace {

// A 4 x 4 x 4 grid of 0s with 200 at the voxels given as (i, j, k).
std::vector<unsigned char> grid_with(const std::vector<std::vector<int>> &above)
{
    std::vector<unsigned char> g(64, 0);
    for (const std::vector<int> &v : above)
        g[v[0] + 4 * v[1] + 16 * v[2]] = 200;
    return g;
}

// Pieces of the surface of an nx*ny*nz grid at isovalue, closed at the grid's faces or not.
long long CountPieces(const std::vector<unsigned char> &g, int w, int h, int d, unsigned char level, bool cap)
{
    surface_grid s{g.data(), w, h, d, 1, w, (long long)w * h, level, cap ? (unsigned)CAP_ALL : 0u};
    const float size[3] = {1, 1, 1};
    long long pieces = 0;
    NumberPieces(ExtractMesh(s, size), &pieces);
    return pieces;
}

} // namespace

// Two voxels joined or not by each kind of step, and what is kept: the result grid is
// compared whole.
TEST(Regions, JoinsAlongTheTetrahedraEdgesOnly)
{
    struct Case {
        const char *why;
        std::vector<std::vector<int>> above;
        long long regions, kept, cleared;
        std::vector<std::vector<int>> left;  // the voxels still above
    };
    const Case cases[] = {
        {"nothing above", {}, 0, 0, 0, {}},
        {"one voxel", {{1, 2, 3}}, 1, 1, 0, {{1, 2, 3}}},
        {"an axis step", {{1, 1, 1}, {1, 1, 2}}, 1, 2, 0, {{1, 1, 1}, {1, 1, 2}}},
        {"the face diagonal (1,1,0)", {{1, 1, 1}, {2, 2, 1}}, 1, 2, 0, {{1, 1, 1}, {2, 2, 1}}},
        {"the face diagonal (1,0,1)", {{1, 1, 1}, {2, 1, 2}}, 1, 2, 0, {{1, 1, 1}, {2, 1, 2}}},
        {"the face diagonal (0,1,1)", {{1, 1, 1}, {1, 2, 2}}, 1, 2, 0, {{1, 1, 1}, {1, 2, 2}}},
        {"the body diagonal (1,1,1)", {{1, 1, 1}, {2, 2, 2}}, 1, 2, 0, {{1, 1, 1}, {2, 2, 2}}},
        {"(1,-1,0) is no edge: a tie, the first in storage order kept", {{2, 1, 1}, {1, 2, 1}}, 2, 1, 1, {{2, 1, 1}}},
        {"(1,0,-1) is no edge", {{1, 1, 2}, {2, 1, 1}}, 2, 1, 1, {{2, 1, 1}}},
        {"(0,1,-1) is no edge", {{1, 1, 2}, {1, 2, 1}}, 2, 1, 1, {{1, 2, 1}}},
        {"(1,1,-1) is no edge", {{1, 1, 2}, {2, 2, 1}}, 2, 1, 1, {{2, 2, 1}}},
        {"(-1,1,1) is no edge", {{2, 1, 1}, {1, 2, 2}}, 2, 1, 1, {{2, 1, 1}}},
        {"a row's end does not wrap to the next row", {{3, 0, 0}, {0, 1, 0}}, 2, 1, 1, {{3, 0, 0}}},
        {"a slice's end does not wrap to the next slice", {{3, 3, 0}, {0, 0, 1}}, 2, 1, 1, {{3, 3, 0}}},
        {"the larger region kept though it comes later", {{0, 0, 0}, {3, 3, 3}, {3, 3, 2}, {2, 2, 1}}, 2, 3, 1,
         {{3, 3, 3}, {3, 3, 2}, {2, 2, 1}}},
        {"a chain of diagonals is one region", {{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {3, 2, 2}}, 1, 4, 0,
         {{0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {3, 2, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> g = grid_with(c.above);
        region_summary r;
        ASSERT_TRUE(KeepLargestRegion(g.data(), 4, 4, 4, 100, &r));
        EXPECT_EQ(r.regions, c.regions);
        EXPECT_EQ(r.kept_voxels, c.kept);
        EXPECT_EQ(r.cleared_voxels, c.cleared);
        EXPECT_EQ(g, grid_with(c.left));
    }
}

// Only voxels above the isovalue take part, and only they are cleared: one at the isovalue
// does not join two regions, and values below it stay as they are.
TEST(Regions, LeavesVoxelsAtOrBelowTheIsovalueAlone)
{
    std::vector<unsigned char> g = {150, 100, 101, 102, 7, 0, 99, 100};  // 8 x 1 x 1
    region_summary r;
    ASSERT_TRUE(KeepLargestRegion(g.data(), 8, 1, 1, 100, &r));
    EXPECT_EQ(r.regions, 2);
    EXPECT_EQ(r.kept_voxels, 2);
    EXPECT_EQ(g, (std::vector<unsigned char>{0, 100, 101, 102, 7, 0, 99, 100}));

    std::vector<unsigned char> empty;
    ASSERT_TRUE(KeepLargestRegion(empty.data(), 0, 3, 3, 100, &r));
    EXPECT_EQ(r.regions, 0);
}

// On random grids, the surface of the kept region and the surface of the rest have as many
// pieces together as the whole surface: no piece bounds two regions. With the surface closed
// at the grid's faces too.
TEST(Regions, KeptRegionsSurfaceIsWholePiecesOfTheSurface)
{
    std::mt19937 random(11);
    const int w = 7, h = 6, d = 5;
    int split = 0;
    for (int trial = 0; trial < 60; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<unsigned char> g(w * h * d);
        const unsigned fill = 20 + trial % 5 * 10;  // percent above
        for (unsigned char &v : g)
            v = random() % 100 < fill ? (unsigned char)(129 + random() % 127) : (unsigned char)(random() % 129);
        std::vector<unsigned char> kept = g;
        region_summary r;
        ASSERT_TRUE(KeepLargestRegion(kept.data(), w, h, d, 128, &r));
        std::vector<unsigned char> rest = g;
        for (size_t v = 0; v < g.size(); v++)
            if (kept[v] > 128)
                rest[v] = 0;
        for (bool cap : {false, true}) {
            EXPECT_EQ(CountPieces(kept, w, h, d, 128, cap) + CountPieces(rest, w, h, d, 128, cap),
                      CountPieces(g, w, h, d, 128, cap));
        }
        if (r.regions > 1)
            split++;
    }
    EXPECT_GT(split, 30);  // the trials had regions to tell apart
}
