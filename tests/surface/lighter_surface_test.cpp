// The lighter surface of lod.cpp: the isosurface of every step-th voxel, against the plain
// cell-by-cell fill of a grid holding only those voxels.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "surface/arrays.h"
#include "gtest/gtest.h"
#include "surface/lighter_surface.h"
#include "synthetic.h"
#include "reference/reference_fill.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

// Voxels (0, step, 2 step, ...) of bytes, an nx x ny x nz grid, as a grid of their own.
std::vector<unsigned char> every_step_th(const std::vector<unsigned char> &bytes, int nx, int ny, int nz, int step,
                                         int &cx, int &cy, int &cz)
{
    cx = (nx - 1) / step + 1, cy = (ny - 1) / step + 1, cz = (nz - 1) / step + 1;
    std::vector<unsigned char> out;
    for (int k = 0; k < cz; k++)
        for (int j = 0; j < cy; j++)
            for (int i = 0; i < cx; i++)
                out.push_back(bytes[(size_t)i * step + ((size_t)j * step + (size_t)k * step * ny) * nx]);
    return out;
}

// First vertex whose position or normal differs from the expected one by more than `within`
// (relative to the volume's extent for positions), or -1.
long long first_difference(const std::vector<float> &v, const std::vector<float> &n, const Mesh &m, float within)
{
    const float extent = 64;
    for (size_t i = 0; i < v.size(); i++)
        if (std::fabs(v[i] - m.v[i]) > within * extent || std::fabs(n[i] - m.n[i]) > within)
            return (long long)i / 3;
    return -1;
}


// The lighter surface of the loaded grid at the current isovalue, as the viewer builds it.
static void BuildAtLoadedGrid(lighter_surface &s, int step)
{
    const float size[3] = {sizex, sizey, sizez};
    BuildLighterSurface(s, LoadedGrid(isovalue), size, step);
}

TEST(LighterSurface, IsTheSurfaceOfEveryStepThVoxel)
{
    struct Case { const char *why; int nx, ny, nz; float sx, sy, sz; int iso, step; };
    static const Case cases[] = {
        {"step 1 is the full surface", 40, 32, 24, 1.25f, 1, 1.5f, 100, 1},
        {"step 2, unequal voxel sizes", 40, 32, 24, 1.25f, 1, 1.5f, 100, 2},
        {"step 3 leaves out the last voxels of axes it does not divide", 40, 32, 24, 0.7f, 1.1f, 2, 60, 3},
        {"step 5 on a scan-like field", 45, 51, 38, 1, 1, 1, 100, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> bytes =
            c.nx == 45 ? MakeHead(c.nx, c.ny, c.nz, 2) : MakeBlobs(c.nx, c.ny, c.nz);
        int cx, cy, cz;
        std::vector<unsigned char> coarse_bytes = every_step_th(bytes, c.nx, c.ny, c.nz, c.step, cx, cy, cz);
        set_grid(cx, cy, cz, coarse_bytes, c.step * c.sx, c.step * c.sy, c.step * c.sz);
        isovalue = (unsigned char)c.iso;
        const Mesh expected = reference_fill(MODE_ISOSURFACE);
        ASSERT_GT(expected.triangles, 100);

        set_grid(c.nx, c.ny, c.nz, bytes, c.sx, c.sy, c.sz);
        lighter_surface s;
        BuildAtLoadedGrid(s, c.step);
        EXPECT_EQ(s.step, c.step);
        ASSERT_EQ(s.triangles, expected.triangles);
        EXPECT_EQ(LighterSurfaceTriangles(LoadedGrid(isovalue), c.step), expected.triangles);
        ASSERT_EQ(s.vertices.size(), expected.v.size());
        ASSERT_EQ(s.normals.size(), expected.n.size());
        if (c.step == 1) {  // the very bytes of the fill
            EXPECT_EQ(memcmp(s.vertices.data(), expected.v.data(), 4 * s.vertices.size()), 0);
            EXPECT_EQ(memcmp(s.normals.data(), expected.n.data(), 4 * s.normals.size()), 0);
        } else {  // the coordinates are rounded in another order: step * (i / 2), times the size
            EXPECT_EQ(first_difference(s.vertices, s.normals, expected, 1e-5f), -1);
        }
    }
}

TEST(LighterSurface, GridsTooSmallForTheStepHaveNoSurface)
{
    struct Case { const char *why; int nx, ny, nz, step; };
    static const Case cases[] = {
        {"an axis of one sample at step 5", 5, 9, 9, 5},
        {"a step larger than the grid", 9, 9, 9, 20},
        {"no voxels", 0, 0, 0, 2},
        {"a flat grid", 9, 9, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.nx, c.ny, c.nz, std::vector<unsigned char>((size_t)c.nx * c.ny * c.nz, 0));
        isovalue = 100;
        lighter_surface s;
        s.vertices.assign(9, 1);  // what a previous build left is replaced
        BuildAtLoadedGrid(s, c.step);
        EXPECT_EQ(s.triangles, 0);
        EXPECT_TRUE(s.vertices.empty());
        EXPECT_EQ(LighterSurfaceTriangles(LoadedGrid(isovalue), c.step), 0);
    }
}

TEST(LighterSurface, StepForABudgetIsTheFinestThatFits)
{
    set_grid(64, 64, 48, MakeBlobs(64, 64, 48), 1, 1, 1.5f);
    isovalue = 100;
    const long long full = LighterSurfaceTriangles(LoadedGrid(isovalue), 1);
    ASSERT_GT(full, 10000);
    for (long long most : {full, full / 4, full / 10, full / 50, 100LL}) {
        SCOPED_TRACE(most);
        int step = LighterSurfaceStep(LoadedGrid(isovalue), full, most);
        EXPECT_GE(step, 2);
        EXPECT_LE(LighterSurfaceTriangles(LoadedGrid(isovalue), step), most);
        if (step > 2) {
            EXPECT_GT(LighterSurfaceTriangles(LoadedGrid(isovalue), step - 1), most);
        }
    }
    // Nothing fits: the first step with no surface, at most the coarsest that keeps two
    // samples on the shortest axis.
    const int none = LighterSurfaceStep(LoadedGrid(isovalue), full, 0);
    EXPECT_LE(none, 47);
    EXPECT_TRUE(none == 47 || LighterSurfaceTriangles(LoadedGrid(isovalue), none) == 0);
}

} // namespace
