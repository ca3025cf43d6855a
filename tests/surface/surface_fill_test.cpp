// The viewer's isosurface fill: cell by cell as the reference builds it, the face normals of
// its winding, and the grids that have no surface.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arrays_fixture.h"
#include "gtest/gtest.h"
#include "surface/arrays.h"
#include "surface/lighter_surface.h"
#include "surface/smooth_surface.h"
#include "synthetic.h"
#include "reference/reference_fill.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

class SurfaceFill : public Arrays {};

} // namespace

// A cell spans two voxels on each axis, so a single axis of length 1 is enough to leave none,
// however long the others are. The four cases try this on x, y and z in turn and then on a grid
// with no voxels at all.
TEST_F(SurfaceFill, GridWithoutCellsGeneratesNoTriangles)
{
    struct Case { const char *why; int x, y, z; };
    const Case cases[] = {
        {"nx = 1", 1, 4, 4}, {"ny = 1", 4, 1, 4}, {"nz = 1", 4, 4, 1}, {"an empty grid", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.x, c.y, c.z, MakeNoise(c.x, c.y, c.z, 5));
        ClearArrays();
        std::string out = capture_stdout([] { FillArrayWithIsosurface(); });
        EXPECT_EQ(out, "generated 0 triangles\n");
        EXPECT_EQ(num_vertices_in_array, 0);
    }
}

TEST_F(SurfaceFill, TriangleNormalFollowsTheWinding)
{
    // Corner 0 alone below. Unflattened, the first triangle (tetrahedron 0137) lies in the
    // plane x = 0.5 and faces +x.
    set_grid(2, 2, 2, {0, 200, 200, 200, 200, 200, 200, 200});
    capture_stdout([] { FillArrayWithIsosurface(); });
    // The tetrahedra of the cell share the diagonal from corner 0 to corner 7. With corner 0 alone
    // on its side, each of the six is cut into one triangle, which gives 6 * 3 = 18 vertices.
    ASSERT_EQ(num_vertices_in_array, 18);
    for (int v = 0; v < 3; v++)
        EXPECT_TRUE(same(normal_at(v), v3_create(1, 0, 0))) << show(normal_at(v));

    // Flattened onto z = 0 with sizex = sizey = 2: tetrahedron 0457 gives the triangle
    // (0,0,0), (1,0,0), (1,1,0) with the normal (0,0,1); 0467 is wound the other way; 0137
    // collapses to a segment and gets the zero normal.
    set_grid(2, 2, 2, {0, 200, 200, 200, 200, 200, 200, 200}, 2, 2, 0);
    // Emptied first, so that the count of 18 and the vertex indexes 12 to 17 refer to the
    // flattened fill alone.
    ClearArrays();
    capture_stdout([] { FillArrayWithIsosurface(); });
    ASSERT_EQ(num_vertices_in_array, 18);
    // The flat look puts vertices at edge midpoints: those of 0-4, 0-5 and 0-7 are (0, 0, 0.5),
    // (0.5, 0, 0.5) and (0.5, 0.5, 0.5), which the sizes 2, 2, 0 scale to the three points
    // expected here.
    EXPECT_TRUE(same(vertex_at(12), v3_create(0, 0, 0)));
    EXPECT_TRUE(same(vertex_at(13), v3_create(1, 0, 0)));
    EXPECT_TRUE(same(vertex_at(14), v3_create(1, 1, 0)));
    for (int v = 12; v < 15; v++)
        EXPECT_TRUE(same(normal_at(v), v3_create(0, 0, 1))) << show(normal_at(v));
    for (int v = 15; v < 18; v++)
        EXPECT_TRUE(same(normal_at(v), v3_create(0, 0, -1))) << show(normal_at(v));
    // The midpoints of 0-1, 0-3 and 0-7 scale to (1, 0, 0), (1, 1, 0) and (1, 1, 0). Two corners
    // coincide, so the triangle has no direction to normalise.
    for (int v = 0; v < 3; v++)
        EXPECT_TRUE(same(normal_at(v), v3_create(0, 0, 0))) << show(normal_at(v));
}

TEST_F(SurfaceFill, ZeroAreaTrianglesGetTheZeroNormalNeverNaN)
{
    struct Case { const char *why; float sx, sy, sz; };
    // The last two cases have area in exact arithmetic but leave the range of float: a product of
    // two edges is about 1e-60, which underflows to 0, or 1e60, which overflows to infinity, and
    // infinities subtracted or divided give NaN.
    const Case cases[] = {
        {"every size 0", 0, 0, 0},
        {"one size 0", 1, 0, 1},
        {"tiny sizes", 1e-30f, 1e-30f, 1e-30f},
        {"huge sizes", 1e30f, 1e30f, 1e30f},
    };
    std::vector<unsigned char> noise = MakeNoise(12, 10, 8, 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(12, 10, 8, noise, c.sx, c.sy, c.sz);
        ClearArrays();
        capture_stdout([] { FillArrayWithIsosurface(); });
        ASSERT_GT(num_vertices_in_array, 0);
        int zero = 0;
        for (int v = 0; v < num_vertices_in_array; v++) {
            vec3 n = normal_at(v);
            ASSERT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z))
                << "vertex " << v << ": " << show(n);
            // Only two outcomes pass: a length of exactly 0, or a unit length within rounding. A
            // normal that was merely left short fails.
            float len2 = n.x * n.x + n.y * n.y + n.z * n.z;
            if (len2 == 0)
                zero++;
            else
                ASSERT_NEAR(len2, 1, 1e-5) << "vertex " << v << ": " << show(n);
        }
        // Only with every size 0 do all vertices fall on one point, so only there must every
        // normal be zero. In the other cases the number of zero normals is left open.
        if (c.sx == 0 && c.sy == 0 && c.sz == 0) {
            EXPECT_EQ(zero, num_vertices_in_array);
        }
    }
}

TEST_F(SurfaceFill, IsosurfaceEqualsTheCellByCellReferenceByteForByte)
{
    struct Case { const char *why; int x, y, z; float sx, sy, sz; std::vector<unsigned char> data; };
    const Case cases[] = {
        {"noise, unequal sizes", 41, 37, 29, 1, 0.75f, 1.5f, MakeNoise(41, 37, 29, 1)},
        {"noise, flattened: zero normals mixed in", 23, 19, 17, 1.25f, 1, 0, MakeNoise(23, 19, 17, 2)},
        {"a scan-like volume", 48, 56, 40, 1, 1, 1.5f, MakeHead(48, 56, 40, 3)},
        {"a long thin grid", 300, 2, 3, 0.5f, 1, 1, MakeNoise(300, 2, 3, 4)},
    };
    // The levels include both ends of the voxel range: at 0 only voxels of value 0 are on the low
    // side, and at 255 every voxel is, so the reference itself is empty.
    const unsigned char levels[] = {0, 1, 100, 128, 200, 254, 255};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.x, c.y, c.z, c.data, c.sx, c.sy, c.sz);
        for (unsigned char level : levels) {
            SCOPED_TRACE("isovalue " + std::to_string(level));
            isovalue = level;
            // Built once per isovalue and held against every thread count, so the order of the
            // triangles may not depend on how the work is divided.
            Mesh m = reference_fill(MODE_ISOSURFACE);
            for (int threads : {0, 1, 3}) {
                SCOPED_TRACE("fill_threads " + std::to_string(threads));
                fill_threads = threads;
                // ClearArrays is not called between passes: the vertex count below must still
                // match one mesh, so this call has to start its arrays afresh.
                std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
                EXPECT_EQ(generated_triangles(out), m.triangles) << out;
                ASSERT_EQ((size_t)num_vertices_in_array, m.v.size() / 3);
                EXPECT_TRUE(arrays_equal(m, num_vertices_in_array));
            }
        }
    }
}

TEST_F(SurfaceFill, IsovalueTwoFiftyFiveGivesNoSurfaceAnywhere)
{
    set_grid(30, 20, 10, MakeNoise(30, 20, 10, 21));
    isovalue = 255;
    // No unsigned char exceeds 255, so every voxel is at or below the isovalue and no cell edge is
    // cut, although this grid does have cells.
    std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(out, "Filling vertex/normal arrays... generated 0 triangles\n"
                   "done, 0 array vertices used (1 per point, 4 per quad, 3 per triangle)\n");
}

// Shown whole past the budget: a surface that does not fit is filled on the finest grid of
// every step-th voxel whose surface fits, the very triangles of the lighter surface of that
// step, with the full surface's count in the fill's line and one line giving the step; a
// surface that fits is filled as it is.
TEST_F(SurfaceFill, SurfacePastTheBudgetIsFilledWholeOnACoarserGrid)
{
    struct Case { const char *why; int look; const char *budget; bool coarser; };
    static const Case cases[] = {
        {"a quarter of the surface fits", LOOK_FLAT, "quarter", true},
        {"a tenth fits, smooth look", LOOK_SMOOTH, "tenth", true},
        {"the whole surface fits: filled as it is", LOOK_FLAT, nullptr, false},
    };
    set_grid(64, 60, 48, MakeBlobs(64, 60, 48), 1, 1.25f, 1.5f);
    isovalue = 100;
    const long long full = LighterSurfaceTriangles(LoadedGrid(isovalue), 1);
    over_budget = OVER_BUDGET_WHOLE;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        surface_look = c.look;
        // The budget counts vertices while full counts triangles, hence the factor 3: for 10000
        // triangles a quarter is 7500 vertices, or 2500 triangles. A result of 0 stands for no
        // override.
        const long long budget = !c.budget ? 0 : strcmp(c.budget, "quarter") == 0 ? 3 * full / 4 : 3 * full / 10;
        if (budget)
            setenv("ISOVIEW_VERTEX_BUDGET", std::to_string(budget).c_str(), 1);
        // Has to follow setenv and come before vertex_budget is read for the step below.
        SetVertexBudget();
        const int step = c.coarser ? LighterSurfaceStep(LoadedGrid(isovalue), full, vertex_budget / 3) : 1;
        lighter_surface expected;
        const float size[3] = {sizex, sizey, sizez};
        BuildLighterSurface(expected, LoadedGrid(isovalue), size, step);
        // Keeps the byte comparisons from passing on an empty or tiny mesh.
        ASSERT_GT(expected.triangles, 100);
        ASSERT_LE(3 * expected.triangles, vertex_budget);

        std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
        std::vector<std::string> lines = split_lines(out);
        ASSERT_EQ(lines.size(), c.coarser ? 3u : 2u) << out;
        EXPECT_EQ(generated_triangles(out), full);
        ASSERT_EQ(num_vertices_in_array, 3 * expected.triangles);
        // The sizes count floats, so 4 times that is bytes. The vertex count asserted above makes
        // this cover the whole filled mesh, with no tolerance.
        EXPECT_EQ(memcmp(vertices, expected.vertices.data(), 4 * expected.vertices.size()), 0);
        EXPECT_EQ(memcmp(normals, expected.normals.data(), 4 * expected.normals.size()), 0);
        if (c.coarser) {
            char line[256];
            snprintf(line, sizeof line, "The surface's %lld vertices are past the budget of %d: showing the whole "
                     "surface on the grid of every %d%s voxel (step %d)", 3 * full, vertex_budget, step,
                     step == 2 ? "nd" : step == 3 ? "rd" : "th", step);
            EXPECT_EQ(lines[2], line);
        }
        // Drops this case's budget, so that the last case, which sets none, is measured against
        // the default.
        use_default_budget();
    }
    // Both settings are globals that outlive the test.
    surface_look = LOOK_FLAT;
    over_budget = OVER_BUDGET_KEEP;
}
