// The parallel fills of arrays.cpp against the plain sequential fills they replace: the same
// vertices and normals, bit for bit and in the same order, at every thread count.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "surface/arrays.h"
#include "gtest/gtest.h"
#include "surface/marching_tetrahedra.h"
#include "synthetic.h"
#include "reference/reference_fill.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

// Holds the threaded fills to a sequential reference: the reference geometry goes through
// AddVertexToArray, the resulting arrays are copied and overwritten, then the real fill runs and
// is compared with the copy byte for byte. The grid, isovalue, epsilon, fill_threads and the
// arrays are shared globals, so a test sets the grid, builds the copy, and only then sets the
// thread count and fills. The small vertex budgets are tested in child processes, whose checks
// report through stderr and the exit code.
const int mode_list[] = {MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE};
// 0 is the setting that the fixture restores, so the default is tested along with the fixed
// counts.
const int thread_counts[] = {1, 2, 3, 7, 0};

struct grid_case {
    const char *why;
    int nx, ny, nz;
    const char *kind;  // noise, head or smooth
    float sx, sy, sz;
    // Both are narrowed to unsigned char when applied, so they must lie in 0 to 255.
    int iso, eps;
};

// Any kind but noise and head gives the smooth field. kind becomes a std::string so that ==
// compares text and not pointers.
std::vector<unsigned char> MakeBytes(const grid_case &c)
{
    std::string kind = c.kind;
    if (kind == "noise")
        return MakeNoise(c.nx, c.ny, c.nz, 7);
    if (kind == "head")
        return MakeHead(c.nx, c.ny, c.nz, 3);
    return MakeSmooth(c.nx, c.ny, c.nz);
}

// A cell needs two voxels along each axis, so nz = 65 gives 64 cells and nz = 1 none. Epsilon
// counts for points and boxes only: 255 admits every byte value, so the single voxel is drawn
// whatever its noise, and 0 admits only voxels equal to the isovalue.
const grid_case grid_cases[] = {
    {"noise: the most triangles a cell can have, z across two 64-bit words", 13, 11, 70, "noise", 1, 1, 1, 128, 20},
    {"scan-like field with spacings that round differently in every cell", 37, 33, 30, "head", 0.7f, 0.9f, 1.3f,
     100, 15},
    {"smooth field, spacing exact in binary (one normal table for all cells)", 9, 8, 129, "smooth", 1, 1, 1.5f,
     128, 5},
    {"nz a multiple of 64: the last cell row ends inside the first word", 5, 6, 64, "noise", 2, 0.5f, 1, 90, 10},
    {"nz one past a word: the last word holds only the top corners", 4, 5, 65, "noise", 1, 1, 1, 140, 30},
    {"nx = 2: a single slab of cells", 2, 17, 19, "noise", 1, 1, 1, 128, 40},
    {"very long rows: the walk and the bit grid split along x", 131075, 2, 2, "smooth", 1, 1, 1, 180, 0},
    {"ny = 1: no cells, points and boxes still drawn", 23, 1, 9, "noise", 1, 1, 1, 128, 40},
    {"nz = 1: no cells", 7, 9, 1, "noise", 1, 1, 1, 128, 40},
    {"nz = 2: one cell along z", 9, 7, 2, "noise", 1, 1, 1, 128, 40},
    {"a single voxel", 1, 1, 1, "noise", 1, 1, 1, 110, 255},
    {"zero spacing on x: zero-area triangles get the zero normal", 6, 5, 7, "noise", 0, 1, 1, 128, 10},
    {"negative and huge spacings", 6, 7, 5, "noise", -1.5f, 3e37f, 0.001f, 128, 10},
    {"infinite and NaN spacings, as a header may give", 5, 6, 7, "noise", INFINITY, 1, NAN, 128, 10},
    {"isovalue 255: no triangles; epsilon 0", 8, 8, 8, "noise", 1, 1, 1, 255, 0},
    {"isovalue 0: only the zeros are below", 8, 9, 10, "noise", 1, 1, 1, 0, 0},
};

// The grid, isovalue and epsilon stay as the last test left them, so a test sets those that its
// modes read.
class ParallelFills : public testing::Test {
protected:
    void SetUp() override
    {
        fill_threads = 0;
        ClearArrays();
    }
    void TearDown() override { fill_threads = 0; }
};

TEST_F(ParallelFills, MatchSequentialFillsForEveryModeAndThreadCount)
{
    for (const grid_case &c : grid_cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.nx, c.ny, c.nz, MakeBytes(c), c.sx, c.sy, c.sz);
        isovalue = (unsigned char)c.iso;
        epsilon = (unsigned char)c.eps;
        for (int mode : mode_list) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            ClearArrays();
            long long offered = append_to_arrays(reference_fill(mode));
            // Nothing may be dropped here, since the triangle count expected below is taken from
            // offered: 300 vertices must print 100 triangles.
            ASSERT_EQ(offered, num_vertices_in_array) << "the grids here fit the arrays";
            Mesh expected = copy_and_scribble_arrays();
            for (int threads : thread_counts) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                fill_threads = threads;
                ClearArrays();
                std::string out = capture_stdout([&] { AppendDisplayModeGeometry(mode); });
                EXPECT_TRUE(arrays_equal(expected));
                if (mode == MODE_ISOSURFACE)
                    EXPECT_EQ(out, "generated " + std::to_string(offered / 3) + " triangles\n");
                else
                    EXPECT_EQ(out, "");
            }
        }
    }
}

TEST_F(ParallelFills, AppendAfterWhatIsAlreadyInTheArrays)
{
    // The fills do not clear: a surface after 5 points starts at vertex 5, its triangles
    // no longer on multiples of 3.
    set_grid(12, 10, 9, MakeNoise(12, 10, 9, 5), 1, 1.25f, 0.8f);
    isovalue = 128;
    epsilon = 1;
    ClearArrays();
    for (int mode : {MODE_POINTS, MODE_ISOSURFACE, MODE_BOXES})
        append_to_arrays(reference_fill(mode));
    Mesh expected = copy_and_scribble_arrays();
    // Boxes add 24 vertices a voxel and the surface 3 a triangle, so the remainder is that of the
    // points alone. A non-zero one proves that the surface starts off a multiple of 3.
    ASSERT_NE(num_vertices_in_array % 3, 0);
    for (int threads : thread_counts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        fill_threads = threads;
        ClearArrays();
        capture_stdout([] {
            FillArrayWithPoints();
            FillArrayWithIsosurface();
            FillArrayWithCubes();
        });
        EXPECT_TRUE(arrays_equal(expected));
    }
}

TEST_F(ParallelFills, RepeatedFillsOnTheSameStorageGiveTheSameArrays)
{
    set_grid(30, 20, 40, MakeHead(30, 20, 40, 2), 0.9f, 0.9f, 1.1f);
    isovalue = 100;
    ClearArrays();
    append_to_arrays(reference_fill(MODE_ISOSURFACE));
    Mesh expected = copy_and_scribble_arrays();
    for (int round = 0; round < 3; round++) {
        // There is no ClearArrays between rounds: FillArraysForDisplayMode has to start over by
        // itself, or the vertex count would grow past the copy's and fail the comparison.
        capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
        EXPECT_TRUE(arrays_equal(expected)) << "round " << round;
    }
}

TEST_F(ParallelFills, FillsAfterAPreparationMatchTheSequentialFills)
{
    struct prepared_case {
        const char *why;
        int lead;  // points already in the arrays when the preparation starts
        int mode;  // the fill that follows it
    };
    const prepared_case cases[] = {
        {"the surface it prepared for, from empty arrays", 0, MODE_ISOSURFACE},
        {"the surface, after 7 points: prepared past them", 7, MODE_ISOSURFACE},
        {"boxes instead of the surface", 0, MODE_BOXES},
    };
    set_grid(40, 31, 70, MakeHead(40, 31, 70, 4), 0.7f, 1, 1.3f);
    isovalue = 100;
    epsilon = 3;
    for (const prepared_case &c : cases)
        for (int threads : {1, 0}) {
            SCOPED_TRACE(std::string(c.why) + ", threads " + std::to_string(threads));
            fill_threads = threads;
            // Runs before the reference and again before the real fill, so that both append to the
            // same points; the second run also rewrites the ones that the scribbling spoiled.
            auto lead = [&] {
                ClearArrays();
                for (int v = 0; v < c.lead; v++)
                    AddVertexToArray(v3_create(v + 0.3f, 1, 2), v3_create(0.6f, 0, 0.8f));
            };
            lead();
            append_to_arrays(reference_fill(c.mode));
            Mesh expected = copy_and_scribble_arrays();
            lead();
            // Comes after lead() so that the preparation starts from the vertex count the fill
            // will meet: 7 in the second case, where the surface's first vertex belongs at index
            // 7.
            StartPreparingIsosurfaceFill();
            capture_stdout([&] { AppendDisplayModeGeometry(c.mode); });
            EXPECT_TRUE(arrays_equal(expected));
        }
}

// The budget only cuts while the storage has not yet grown past it, so these run in a fresh
// copy of the test program (the threadsafe death-test style re-executes it).
class ParallelFillsDeathTest : public ParallelFills {
protected:
    void SetUp() override
    {
        ParallelFills::SetUp();
        // GoogleTest restores its flags after each test, so the style is set again for each one.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// In the fresh process: sets the budget, then checks every mode at every thread count, each
// once from an empty array and once after `lead` points, against the sequential fill.
// Exits 0 when all match; otherwise prints the first difference and exits 1.
void CheckCutsAtBudget(int budget, int lead)
{
    setenv("ISOVIEW_VERTEX_BUDGET", std::to_string(budget).c_str(), 1);
    SetVertexBudget();
    set_grid(14, 12, 66, MakeNoise(14, 12, 66, 11), 0.7f, 1, 1.3f);
    isovalue = 128;
    epsilon = 30;
    for (int mode : mode_list)
        for (int start : {0, lead}) {
            // A lead of single points puts the cut anywhere inside a box or triangle.
            auto prefix = [&] {
                ClearArrays();
                for (int v = 0; v < start; v++)
                    AddVertexToArray(v3_create((float)v, 0, 0), v3_create(0, 0, 1));
            };
            prefix();
            long long offered = start + append_to_arrays(reference_fill(mode));
            // Points may fit: the grid has 14 * 12 * 66 = 11088 voxels and just those within 30 of
            // the isovalue count, so a budget of 9996 need not cut them. Boxes or a surface that
            // fit would leave the cut untested.
            if (offered <= budget && mode != MODE_POINTS) {
                fprintf(stderr, "mode %d: only %lld vertices, the budget does not cut\n", mode, offered);
                exit(1);
            }
            // With budget 12 and a lead of 5, boxes keep 7 of the first box's 24 vertices.
            // Checking this number as well as the copy catches a wrong count that the reference
            // and the fill share.
            const long long kept = std::min<long long>(offered, budget);
            Mesh expected = copy_and_scribble_arrays();
            for (int threads : thread_counts) {
                fill_threads = threads;
                prefix();
                capture_stdout([&] { AppendDisplayModeGeometry(mode); });
                testing::AssertionResult same = arrays_equal(expected);
                if (!same || num_vertices_in_array != kept) {
                    fprintf(stderr, "mode %d, lead %d, threads %d: %s (kept %d)\n", mode, start, threads,
                            same.message(), num_vertices_in_array);
                    exit(1);
                }
            }
            // The one warning, with the count a sequential fill would have dropped.
            fill_threads = 3;
            // This call starts from empty arrays, unlike the appends above, so the lead is taken
            // out of the expected count.
            std::string out = capture_stdout([&] { FillArraysForDisplayMode(mode); });
            std::vector<std::string> lines = split_lines(out);
            long long plain = offered - start;
            char warning[200];
            // A vertex takes 24 bytes, 12 of position and 12 of normal; the cast comes first so
            // that the product is not an int. Shifting by 20 rounds down to whole MB: 1200 * 24 =
            // 28800 gives 0.
            snprintf(warning, sizeof warning,
                     "WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, "
                     "%lld MB)",
                     budget, plain - budget, budget, (long long)budget * 24 >> 20);
            if (plain <= budget)
                snprintf(warning, sizeof warning,
                         "Filling vertex/normal arrays... done, %lld array vertices used (1 per point, 4 per quad, "
                         "3 per triangle)",
                         plain);
            // An isosurface fill prints its triangle count too, so only the last line is compared;
            // back() needs the empty check before it.
            if (lines.empty() || lines.back() != warning) {
                fprintf(stderr, "mode %d: printed\n%s\nexpected last line\n%s\n", mode, out.c_str(), warning);
                exit(1);
            }
        }
    // EXPECT_EXIT needs its statement to end the process; returning from here would count as a
    // failure.
    exit(0);
}

// In the fresh process: a preparation under a budget the surface passes leaves the fill to
// cut where the sequential fill cuts, with the same warning.
void CheckPreparedCutAtBudget(int budget)
{
    setenv("ISOVIEW_VERTEX_BUDGET", std::to_string(budget).c_str(), 1);
    SetVertexBudget();
    set_grid(14, 12, 66, MakeNoise(14, 12, 66, 11), 0.7f, 1, 1.3f);
    isovalue = 128;
    ClearArrays();
    long long offered = append_to_arrays(reference_fill(MODE_ISOSURFACE));
    Mesh expected = copy_and_scribble_arrays();
    // The preparation must start from vertex 0, as the fill after it does, and not from the
    // reference's count.
    ClearArrays();
    StartPreparingIsosurfaceFill();
    std::vector<std::string> lines =
        split_lines(capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); }));
    char warning[200];
    snprintf(warning, sizeof warning,
             "WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, %lld MB)",
             budget, offered - budget, budget, (long long)budget * 24 >> 20);
    // Comparing budget vertices also fails when the copy holds fewer, which would mean that the
    // surface did not reach the budget.
    testing::AssertionResult same = arrays_equal(expected, budget);
    if (!same || num_vertices_in_array != budget || lines.empty() || lines.back() != warning) {
        fprintf(stderr, "%s; kept %d; last line '%s'\n", same.message(), num_vertices_in_array,
                lines.empty() ? "" : lines.back().c_str());
        exit(1);
    }
    exit(0);
}

TEST_F(ParallelFillsDeathTest, PreparedFillCutsAtTheBudgetWhereTheSequentialFillCuts)
{
    EXPECT_EXIT(CheckPreparedCutAtBudget(1200), testing::ExitedWithCode(0), "");
}

TEST_F(ParallelFillsDeathTest, CutAtTheBudgetWhereTheSequentialFillCuts)
{
    struct budget_case {
        const char *why;
        int budget, lead;
    };
    // Without a lead, 1200 ends on a box boundary (50 * 24). After 7 points 1193 vertices are
    // left: 49 * 24 + 17 cuts the 50th box after 17 vertices, and 397 * 3 + 2 cuts a triangle
    // after 2.
    const budget_case cases[] = {
        {"budget 1200 vertices, lead of 7 points", 1200, 7},
        {"budget 12: the first box is cut, lead of 5", 12, 5},
        {"budget 9996, lead of 1", 9996, 1},
    };
    for (const budget_case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EXIT(CheckCutsAtBudget(c.budget, c.lead), testing::ExitedWithCode(0), "");
    }
}

} // namespace
