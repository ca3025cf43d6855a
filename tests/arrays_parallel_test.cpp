// The parallel fills of arrays.cpp against the plain sequential fills they replace: the same
// vertices and normals, bit for bit and in the same order, at every thread count.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrays.h"
#include "gtest/gtest.h"
#include "marching_tetrahedra.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume.h"

namespace {

// The sequential fills, one AddVertexToArray per vertex, in the visiting orders the fills
// promise. Each returns how many vertices it offered.
long long ReferencePoints()
{
    long long offered = 0;
    // The index steps with the innermost loop, so x must stay fastest and z slowest to match the
    // layout of volume.
    int idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++)
                if (abs((int)volume[idx] - (int)isovalue) <= (int)epsilon) {
                    // The 0.5 makes the coordinate product a double that is rounded to float once.
                    // Computing it in single precision could change the last bit, and the
                    // comparison is bit for bit.
                    AddVertexToArray(v3_create((float)((i + 0.5) * sizex), (float)((j + 0.5) * sizey),
                                               (float)((k + 0.5) * sizez)),
                                     v3_create(0, 0, 0));
                    // Counted whether or not the arrays still had room, so past the budget this
                    // exceeds num_vertices_in_array.
                    offered++;
                }
    return offered;
}

long long ReferenceCubes()
{
    // Corner bits 1 maxx, 2 maxy, 4 maxz; each face with its outward normal.
    static const int corners[24] = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
    // Indexed by c / 4, since each run of four corners is one face: entries 4 to 7 are corners 4,
    // 5, 7, 6, which all have the maxz bit, and they take normal 1, (0, 0, 1).
    static const vec3 face_normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    long long offered = 0;
    int idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++) {
                if (abs((int)volume[idx] - (int)isovalue) > (int)epsilon)
                    continue;
                // Plain float products, unlike the points' doubles. The far side is (i + 1) *
                // sizex rather than xs[0] + sizex, so it has the same bits as the near side of the
                // next box.
                float xs[2] = {i * sizex, (i + 1) * sizex};
                float ys[2] = {j * sizey, (j + 1) * sizey};
                float zs[2] = {k * sizez, (k + 1) * sizez};
                for (int c = 0; c < 24; c++) {
                    int b = corners[c];
                    // Each bit picks the near or far side of one axis: b = 5 gives xs[1], ys[0],
                    // zs[1]. The last shift needs no mask because b is at most 7.
                    AddVertexToArray(v3_create(xs[b & 1], ys[(b >> 1) & 1], zs[b >> 2]), face_normals[c / 4]);
                }
                offered += 24;
            }
    return offered;
}

long long ReferenceIsosurface()
{
    long long offered = 0;
    triangle tri[12];
    // Here x is outermost and z innermost, the reverse of the points and boxes; the vertex order
    // is part of what is compared. A dimension of 1 gives no cells.
    for (int x = 0; x < nx - 1; x++)
        for (int y = 0; y < ny - 1; y++)
            for (int z = 0; z < nz - 1; z++) {
                int n = generate_cell_triangles(tri, get_cell(x, y, z), isovalue);
                for (int t = 0; t < n; t++) {
                    const vec3 *p = tri[t].p;
                    vec3 cross = v3_crossprod(v3_subtract(p[1], p[0]), v3_subtract(p[2], p[0]));
                    float len2 = cross.x * cross.x + cross.y * cross.y + cross.z * cross.z;
                    // Zero-area triangles fail the first test, as does a NaN length; the second
                    // catches overflow. With a spacing of 3e37 a cross component can reach about
                    // 4.5e37, whose square is beyond float, so that triangle gets the zero normal.
                    vec3 normal = len2 > 0 && std::isfinite(len2) ? v3_normalize(cross) : v3_create(0, 0, 0);
                    for (int k = 0; k < 3; k++)
                        AddVertexToArray(p[k], normal);
                }
                offered += 3 * n;
            }
    return offered;
}

long long ReferenceFill(int mode)
{
    // Every mode other than points and boxes falls through to the isosurface.
    return mode == MODE_POINTS ? ReferencePoints() : mode == MODE_BOXES ? ReferenceCubes() : ReferenceIsosurface();
}


// A snapshot of the global arrays, three floats per vertex: positions in v, normals in n.
struct arrays_copy {
    std::vector<float> v, n;
};

// Copies the arrays, then overwrites them with a byte pattern, so that a fill run next on
// the same storage cannot pass by leaving the reference's vertices in place.
arrays_copy CopyArrays()
{
    arrays_copy c;
    c.v.assign(vertices, vertices + 3 * (size_t)num_vertices_in_array);
    c.n.assign(normals, normals + 3 * (size_t)num_vertices_in_array);
    // memset must not be given a null pointer even for zero bytes, so empty arrays are left alone.
    // The 12 is three 4-byte floats. The vertex count is not reset here; callers clear or refill
    // the arrays afterwards.
    if (num_vertices_in_array > 0) {
        memset(vertices, 0xa5, 12 * (size_t)num_vertices_in_array);
        memset(normals, 0x5a, 12 * (size_t)num_vertices_in_array);
    }
    return c;
}

// Compares the arrays with a copy as bytes (so -0 differs from 0 and NaNs compare); reports
// the first vertex that differs.
testing::AssertionResult SameArrays(const arrays_copy &expected)
{
    // The count is compared first because the memcmp calls below read as many floats from the live
    // arrays as the copy holds.
    if ((size_t)num_vertices_in_array * 3 != expected.v.size())
        return testing::AssertionFailure() << num_vertices_in_array << " vertices, expected "
                                           << expected.v.size() / 3;
    const size_t bytes = expected.v.size() * sizeof(float);
    if (bytes == 0 ||
        (memcmp(vertices, expected.v.data(), bytes) == 0 && memcmp(normals, expected.n.data(), bytes) == 0))
        return testing::AssertionSuccess();
    // Runs after a mismatch, to locate it. f counts floats, so f = 7 is reported as vertex 2,
    // component 1.
    for (size_t f = 0; f < expected.v.size(); f++)
        if (memcmp(&vertices[f], &expected.v[f], 4) != 0 || memcmp(&normals[f], &expected.n[f], 4) != 0)
            return testing::AssertionFailure()
                   << "vertex " << f / 3 << " component " << f % 3 << ": position " << vertices[f] << " normal "
                   << normals[f] << ", expected " << expected.v[f] << " and " << expected.n[f];
    return testing::AssertionSuccess();
}

const int mode_list[] = {MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE};
// The last entry, 0, is the value the fixture gives fill_threads before and after each test.
const int thread_counts[] = {1, 2, 3, 7, 0};

// One grid with its spacings and thresholds. iso and eps are narrowed to unsigned char when used,
// so they must lie in 0 to 255; 128 and 20 select the voxels from 108 to 148 for points and boxes.
// The reference isosurface does not use eps.
struct grid_case {
    const char *why;
    int nx, ny, nz;
    const char *kind;  // noise, head or smooth
    float sx, sy, sz;
    int iso, eps;
};

std::vector<unsigned char> MakeBytes(const grid_case &c)
{
    // Made a std::string so that == compares the text rather than two addresses. A kind other than
    // noise or head yields the smooth field.
    std::string kind = c.kind;
    if (kind == "noise")
        return make_noise(c.nx, c.ny, c.nz, 7);
    if (kind == "head")
        return make_head(c.nx, c.ny, c.nz, 3);
    return make_smooth(c.nx, c.ny, c.nz);
}

// Each case runs in three modes at five thread counts. In the single-voxel case an epsilon of 255
// accepts whatever byte the noise gives, so there is always one point and one box to draw.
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

// The fills work on globals, so each test starts with empty arrays and fill_threads at 0, and
// hands 0 on to the next. The grid and isovalue are not restored; a test sets its own.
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
    // The sequential result is built once per mode and copied, then each thread count refills the
    // same storage and is compared with that copy.
    for (const grid_case &c : grid_cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.nx, c.ny, c.nz, MakeBytes(c), c.sx, c.sy, c.sz);
        isovalue = (unsigned char)c.iso;
        epsilon = (unsigned char)c.eps;
        for (int mode : mode_list) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            ClearArrays();
            long long offered = ReferenceFill(mode);
            // Stops if any vertex was dropped: the triangle count expected below comes from
            // offered and would no longer describe the arrays.
            ASSERT_EQ(offered, num_vertices_in_array) << "the grids here fit the arrays";
            arrays_copy expected = CopyArrays();
            for (int threads : thread_counts) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                fill_threads = threads;
                // The fills append, so without this each thread count would add its vertices after
                // those of the one before.
                ClearArrays();
                std::string out = capture_stdout([&] { FillArrayForDisplayMode(mode); });
                EXPECT_TRUE(SameArrays(expected));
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
    set_grid(12, 10, 9, make_noise(12, 10, 9, 5), 1, 1.25f, 0.8f);
    isovalue = 128;
    epsilon = 1;
    ClearArrays();
    // The order of these three calls must be that of the three fills below, since each appends to
    // the last.
    ReferencePoints();
    ReferenceIsosurface();
    ReferenceCubes();
    arrays_copy expected = CopyArrays();
    // Triangles add 3 vertices and boxes 24, so the remainder comes from the points alone: 5
    // points leave 2. It proves that the surface did start off a multiple of 3.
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
        EXPECT_TRUE(SameArrays(expected));
    }
}

TEST_F(ParallelFills, RepeatedFillsOnTheSameStorageGiveTheSameArrays)
{
    set_grid(30, 20, 40, make_head(30, 20, 40, 2), 0.9f, 0.9f, 1.1f);
    isovalue = 100;
    ClearArrays();
    ReferenceIsosurface();
    arrays_copy expected = CopyArrays();
    for (int round = 0; round < 3; round++) {
        // There is no ClearArrays between rounds, so this passes when FillArraysForDisplayMode
        // itself starts from empty arrays, unlike the appending FillArrayForDisplayMode.
        capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
        EXPECT_TRUE(SameArrays(expected)) << "round " << round;
    }
}

// The budget only cuts while the storage has not yet grown past it, so these run in a fresh
// copy of the test program (the threadsafe death-test style re-executes it).
class ParallelFillsDeathTest : public ParallelFills {
protected:
    void SetUp() override
    {
        // The re-executed process runs this SetUp too before it reaches its EXPECT_EXIT, so the
        // checks there also start from the fixture's state.
        ParallelFills::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// In the fresh process: sets the budget, then checks every mode at every thread count, each
// once from an empty array and once after `lead` points, against the sequential fill.
// Exits 0 when all match; otherwise prints the first difference and exits 1.
void CheckCutsAtBudget(int budget, int lead)
{
    // The budget is passed through the environment, so it has to be set before SetVertexBudget is
    // called. The process exits at the end of this function, so the setting does not reach other
    // tests.
    setenv("ISOVIEW_VERTEX_BUDGET", std::to_string(budget).c_str(), 1);
    SetVertexBudget();
    set_grid(14, 12, 66, make_noise(14, 12, 66, 11), 0.7f, 1, 1.3f);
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
            // The lead counts as offered, since it uses up budget as well.
            long long offered = start + ReferenceFill(mode);
            // A box or surface fill that fits would test no cut, so it is an error. Points may
            // fit: the grid has 14 * 12 * 66 = 11088 voxels and only those within 30 of 128 are
            // drawn.
            if (offered <= budget && mode != MODE_POINTS) {
                fprintf(stderr, "mode %d: only %lld vertices, the budget does not cut\n", mode, offered);
                exit(1);
            }
            const long long kept = std::min<long long>(offered, budget);
            // Has to precede the next prefix call, which clears the reference's vertices and
            // writes the lead again.
            arrays_copy expected = CopyArrays();
            for (int threads : thread_counts) {
                fill_threads = threads;
                prefix();
                capture_stdout([&] { FillArrayForDisplayMode(mode); });
                testing::AssertionResult same = SameArrays(expected);
                // The count is also checked against the budget itself, because the reference is
                // cut by AddVertexToArray and agreeing with it does not show that the cut is in
                // the right place.
                if (!same || num_vertices_in_array != kept) {
                    // The parent process judges by the exit status, so a difference is printed to
                    // stderr and turned into exit code 1.
                    fprintf(stderr, "mode %d, lead %d, threads %d: %s (kept %d)\n", mode, start, threads,
                            same.message(), num_vertices_in_array);
                    exit(1);
                }
            }
            // The one warning, with the count a sequential fill would have dropped.
            fill_threads = 3;
            std::string out = capture_stdout([&] { FillArraysForDisplayMode(mode); });
            std::vector<std::string> lines = split_lines(out);
            // This call is expected to fill from empty, without the lead, so the lead is taken off
            // the count again.
            long long plain = offered - start;
            char warning[200];
            // A vertex takes 24 bytes, 12 each for position and normal. The shift rounds down, so
            // the budgets used here all print 0 MB: 9996 * 24 = 239904 is below 2^20.
            snprintf(warning, sizeof warning,
                     "WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, "
                     "%lld MB)",
                     budget, plain - budget, budget, (long long)budget * 24 >> 20);
            // A fill that exactly meets the budget drops nothing, so it too ends with the ordinary
            // line.
            if (plain <= budget)
                snprintf(warning, sizeof warning,
                         "Filling vertex/normal arrays... done, %lld array vertices used (1 per point, 4 per quad, "
                         "3 per triangle)",
                         plain);
            // Only the last line is compared, as the isosurface fill prints its triangle count
            // before it.
            if (lines.empty() || lines.back() != warning) {
                fprintf(stderr, "mode %d: printed\n%s\nexpected last line\n%s\n", mode, out.c_str(), warning);
                exit(1);
            }
        }
    // EXPECT_EXIT needs the process to end here; simply returning would count as a failure.
    exit(0);
}

TEST_F(ParallelFillsDeathTest, CutAtTheBudgetWhereTheSequentialFillCuts)
{
    struct budget_case {
        const char *why;
        int budget, lead;
    };
    // The leads put the cut inside a shape. Budget 12 after 5 points leaves 7 vertices: one whole
    // face of the first box and three corners of the second, or two triangles and one vertex.
    // Without a lead, 1200 ends exactly on a box, 50 * 24, and on a triangle, 400 * 3.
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
