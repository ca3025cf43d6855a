// Geometry arrays: the points and boxes fills, the display-mode fill and its messages, the
// storage growth and the vertex budget.
#include "surface/arrays.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrays_fixture.h"
#include "gtest/gtest.h"
#include "surface/marching_tetrahedra.h"
#include "synthetic.h"
#include "reference/reference_fill.h"
#include "test_support.h"
#include "volume/volume.h"

TEST_F(Arrays, AddVertexAppendsAtTheEnd)
{
    AddVertexToArray(v3_create(1, 2, 3), v3_create(4, 5, 6));
    AddVertexToArray(v3_create(-1, -2, -3), v3_create(0, 0, 1));
    ASSERT_EQ(num_vertices_in_array, 2);
    EXPECT_TRUE(same(vertex_at(0), v3_create(1, 2, 3)));
    EXPECT_TRUE(same(normal_at(0), v3_create(4, 5, 6)));
    EXPECT_TRUE(same(vertex_at(1), v3_create(-1, -2, -3)));
    EXPECT_TRUE(same(normal_at(1), v3_create(0, 0, 1)));
    ClearArrays();
    EXPECT_EQ(num_vertices_in_array, 0);
    AddVertexToArray(v3_create(7, 8, 9), v3_create(0, 1, 0));
    EXPECT_TRUE(same(vertex_at(0), v3_create(7, 8, 9)));
}

// Only the whole pages inside the range are given back, in both arrays: they read as zeros,
// while the vertices sharing a page with the range's ends, the count and later appends stay.
TEST_F(Arrays, ReleasedPagesReadAsZerosAndNothingElseChanges)
{
    for (int i = 0; i < 2000; i++)
        AddVertexToArray(v3_create(i + 1, i + 1, i + 1), v3_create(-1, -1, -1));
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t from = (100 * 12 + page - 1) / page * page, to = 1600 * 12 / page * page;  // bytes
    ASSERT_LT(from, to);
    ReleaseArrayPages(100, 1500);
    EXPECT_EQ(num_vertices_in_array, 2000);
    for (size_t f = 0; f < 3 * 2000; f++) {
        const bool released = f * 4 >= from && f * 4 < to;
        ASSERT_EQ(vertices[f], released ? 0.0f : (float)(f / 3 + 1)) << "float " << f;
        ASSERT_EQ(normals[f], released ? 0.0f : -1.0f) << "float " << f;
    }
    ReleaseArrayPages(1990, 1000000);  // past the storage's end: only what it holds
    ReleaseArrayPages(-5, 3);          // before its start: nothing
    AddVertexToArray(v3_create(9, 9, 9), v3_create(0, 1, 0));
    EXPECT_TRUE(same(vertex_at(2000), v3_create(9, 9, 9)));
    EXPECT_TRUE(same(vertex_at(0), v3_create(1, 1, 1)));
}

// The one-compare band against its definition, for every isovalue, epsilon and voxel value:
// the wrap past 0 and the clamp at 255 are where a byte trick goes wrong.
TEST(SelectionBand, IsEveryValueWithinEpsilonOfTheIsovalue)
{
    long long wrong = 0;
    for (int iso = 0; iso < 256; iso++)
        for (int eps = 0; eps < 256; eps++) {
            isovalue = (unsigned char)iso, epsilon = (unsigned char)eps;
            const selection_band band = SelectionBand();
            for (int v = 0; v < 256; v++)
                if (InSelectionBand(band, (unsigned char)v) != (abs(v - iso) <= eps) && wrong++ == 0)
                    ADD_FAILURE() << "isovalue " << iso << ", epsilon " << eps << ", value " << v;
        }
    EXPECT_EQ(wrong, 0);
    isovalue = 128, epsilon = 0;
}

TEST_F(Arrays, PointsAndBoxesSelectTheEpsilonBand)
{
    set_grid(7, 1, 1, {0, 100, 127, 128, 129, 156, 255});
    struct Case { const char *why; unsigned char iso, eps; std::vector<int> selected; };
    const Case cases[] = {
        {"epsilon 0 selects the isovalue only", 128, 0, {3}},
        {"epsilon 1 takes one either side", 128, 1, {2, 3, 4}},
        {"the band's ends are inclusive", 128, 28, {1, 2, 3, 4, 5}},
        {"epsilon 255 selects everything", 128, 255, {0, 1, 2, 3, 4, 5, 6}},
        {"no wrap at 255", 255, 100, {5, 6}},
        {"no wrap at 0", 0, 100, {0, 1}},
        {"nothing in the band", 50, 10, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        isovalue = c.iso;
        epsilon = c.eps;
        ClearArrays();
        FillArrayWithPoints();
        ASSERT_EQ(num_vertices_in_array, (int)c.selected.size());
        for (size_t s = 0; s < c.selected.size(); s++)
            EXPECT_EQ(vertices[3 * s], c.selected[s] + 0.5f);
        ClearArrays();
        FillArrayWithCubes();
        ASSERT_EQ(num_vertices_in_array, 24 * (int)c.selected.size());
        for (size_t s = 0; s < c.selected.size(); s++)
            EXPECT_EQ(vertices[3 * 24 * s], (float)c.selected[s]);  // minx of box s
    }
}

TEST_F(Arrays, PointsAreVoxelCentresInStorageOrderWithZeroNormals)
{
    std::vector<unsigned char> bytes(3 * 2 * 2, 128);
    bytes[0] = 0;  // voxel (0, 0, 0) unselected
    set_grid(3, 2, 2, bytes, 2, 3, 0.5f);
    FillArrayWithPoints();
    ASSERT_EQ(num_vertices_in_array, 11);
    int v = 0;
    for (int k = 0; k < 2; k++)
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 3; i++) {
                if (i == 0 && j == 0 && k == 0)
                    continue;
                SCOPED_TRACE(v);
                EXPECT_TRUE(same(vertex_at(v), v3_create((i + 0.5f) * 2, (j + 0.5f) * 3, (k + 0.5f) * 0.5f)))
                    << show(vertex_at(v));
                EXPECT_TRUE(same(normal_at(v), v3_create(0, 0, 0)));
                v++;
            }
}

TEST_F(Arrays, BoxIsSixFacesInTheFixedCornerOrder)
{
    std::vector<unsigned char> bytes(3 * 2 * 2, 0);
    bytes[1 + 3 * 2 * 1] = 128;  // voxel (1, 0, 1)
    set_grid(3, 2, 2, bytes, 2, 3, 0.5f);
    FillArrayWithCubes();
    ASSERT_EQ(num_vertices_in_array, 24);
    const float x0 = 2, x1 = 4, y0 = 0, y1 = 3, z0 = 0.5f, z1 = 1;
    struct Face { const char *why; vec3 normal; vec3 corners[4]; };
    const Face faces[6] = {
        {"z low", {0, 0, -1}, {{x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}}},
        {"z high", {0, 0, 1}, {{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}},
        {"y low", {0, -1, 0}, {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}},
        {"y high", {0, 1, 0}, {{x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}}},
        {"x low", {-1, 0, 0}, {{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0}}},
        {"x high", {1, 0, 0}, {{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}}},
    };
    for (int f = 0; f < 6; f++) {
        SCOPED_TRACE(faces[f].why);
        for (int k = 0; k < 4; k++) {
            int v = 4 * f + k;
            EXPECT_TRUE(same(vertex_at(v), faces[f].corners[k])) << "corner " << k << ": " << show(vertex_at(v));
            EXPECT_TRUE(same(normal_at(v), faces[f].normal)) << show(normal_at(v));
        }
        // Counter-clockwise seen from outside: the winding agrees with the outward normal.
        vec3 c = v3_crossprod(v3_subtract(faces[f].corners[1], faces[f].corners[0]),
                              v3_subtract(faces[f].corners[2], faces[f].corners[0]));
        vec3 n = faces[f].normal;
        EXPECT_GT(c.x * n.x + c.y * n.y + c.z * n.z, 0);
    }
}

TEST_F(Arrays, FillsAppendWithoutClearing)
{
    set_grid(2, 2, 2, {128, 0, 128, 0, 0, 0, 0, 0});
    FillArrayWithPoints();
    FillArrayWithPoints();
    EXPECT_EQ(num_vertices_in_array, 4);
    EXPECT_TRUE(same(vertex_at(2), vertex_at(0)));
    FillArrayWithCubes();
    EXPECT_EQ(num_vertices_in_array, 4 + 48);
    isovalue = 100;  // corners 0 and 2 above, the rest below
    capture_stdout([] { FillArrayWithIsosurface(); });
    EXPECT_GT(num_vertices_in_array, 52);
    EXPECT_TRUE(same(vertex_at(4), v3_create(0, 0, 0)));  // the boxes stayed in place
    EXPECT_TRUE(same(vertex_at(28), v3_create(0, 1, 0)));
}

TEST_F(Arrays, DisplayModeFillPrintsItsMessages)
{
    set_grid(2, 2, 2, {0, 200, 200, 200, 200, 200, 200, 200});
    // Stale vertices from an earlier fill: the mode's fill starts from an empty array.
    for (int v = 0; v < 100; v++)
        AddVertexToArray(v3_create(9, 9, 9), v3_create(9, 9, 9));

    isovalue = 100;
    std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(out, "Filling vertex/normal arrays... generated 6 triangles\n"
                   "done, 18 array vertices used (1 per point, 4 per quad, 3 per triangle)\n");
    EXPECT_EQ(num_vertices_in_array, 18);

    isovalue = 200;
    out = capture_stdout([] { FillArraysForDisplayMode(MODE_POINTS); });
    EXPECT_EQ(out, "Filling vertex/normal arrays... done, 7 array vertices used (1 per point, 4 per quad, 3 per "
                   "triangle)\n");
    out = capture_stdout([] { FillArraysForDisplayMode(MODE_BOXES); });
    EXPECT_EQ(out, "Filling vertex/normal arrays... done, 168 array vertices used (1 per point, 4 per quad, 3 per "
                   "triangle)\n");
}

TEST_F(Arrays, StorageGrowsPastFiveMillionVerticesAndKeepsTheWholeSurface)
{
    // Noise: about 15 vertices a cell, so 80^3 needs well over 5,000,000.
    set_grid(80, 80, 80, MakeNoise(80, 80, 80, 7), 1, 1, 1);
    Mesh m = reference_fill(MODE_ISOSURFACE);
    ASSERT_GT(m.v.size() / 3, 5000000u);
    std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(generated_triangles(out), m.triangles);
    ASSERT_EQ((size_t)num_vertices_in_array, m.v.size() / 3);
    EXPECT_TRUE(arrays_equal(m, num_vertices_in_array));

    // Boxes of a 64^3 grid, every voxel selected: 6,291,456 vertices, the last box whole.
    set_grid(64, 64, 64, std::vector<unsigned char>(64 * 64 * 64, 9), 1, 1, 1);
    epsilon = 255;
    out = capture_stdout([] { FillArraysForDisplayMode(MODE_BOXES); });
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    ASSERT_EQ(num_vertices_in_array, 6291456);
    EXPECT_TRUE(same(vertex_at(6291456 - 24), v3_create(63, 63, 63)));
    EXPECT_TRUE(same(vertex_at(6291456 - 1), v3_create(64, 63, 64)));
    EXPECT_TRUE(same(normal_at(6291456 - 1), v3_create(1, 0, 0)));
}

TEST_F(Arrays, BudgetComesFromTheEnvironmentInMultiplesOfTwelve)
{
    struct Case { const char *text; int expected; };
    const Case cases[] = {{"1000", 996}, {"996", 996}, {"12", 12}, {"13", 12}, {"5", 12}, {"24000000", 24000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        setenv("ISOVIEW_VERTEX_BUDGET", c.text, 1);
        SetVertexBudget();
        EXPECT_EQ(vertex_budget, c.expected);
    }
    use_default_budget();
    EXPECT_EQ(vertex_budget % 12, 0);
    long long memory = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE);
    if (memory >= 16LL << 30) {
        EXPECT_GE(vertex_budget, 50000000);
    }
}

TEST_F(Arrays, FillStopsAtTheBudgetWithOneWarningAndRecovers)
{
    // Grow the storage first, so that the budget, not the storage's end, has to stop the fill.
    set_grid(40, 40, 40, MakeNoise(40, 40, 40, 9), 1, 1, 1);
    epsilon = 255;
    capture_stdout([] { FillArraysForDisplayMode(MODE_POINTS); });
    ASSERT_EQ(num_vertices_in_array, 64000);

    isovalue = 128;
    epsilon = 0;
    Mesh whole = reference_fill(MODE_ISOSURFACE);
    ASSERT_GT(whole.v.size() / 3, 996u);

    setenv("ISOVIEW_VERTEX_BUDGET", "1000", 1);
    SetVertexBudget();
    ASSERT_EQ(vertex_budget, 996);
    std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(num_vertices_in_array, 996);
    std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "Filling vertex/normal arrays... generated " + std::to_string(whole.triangles) + " triangles");
    EXPECT_EQ(lines[1], "done, 996 array vertices used (1 per point, 4 per quad, 3 per triangle)");
    EXPECT_EQ(lines[2].rfind("WARNING: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("kept 996 vertices"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("dropped the other " + std::to_string(whole.v.size() / 3 - 996)), std::string::npos)
        << lines[2];
    // What is kept is the start of the whole surface: whole triangles, in fill order.
    EXPECT_TRUE(arrays_equal(whole, 996));

    // Direct appends stop at the budget too.
    ClearArrays();
    for (int v = 0; v < 5000; v++)
        AddVertexToArray(v3_create((float)v, 0, 0), v3_create(0, 0, 0));
    EXPECT_EQ(num_vertices_in_array, 996);
    EXPECT_EQ(vertices[3 * 995], 995);

    // A fill within the budget warns of nothing.
    set_grid(2, 2, 2, {0, 200, 200, 200, 200, 200, 200, 200});
    isovalue = 100;
    out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(num_vertices_in_array, 18);
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;

    // With the budget lifted, the next fill keeps the whole surface again.
    set_grid(40, 40, 40, MakeNoise(40, 40, 40, 9), 1, 1, 1);
    isovalue = 128;
    use_default_budget();
    out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    ASSERT_EQ((size_t)num_vertices_in_array, whole.v.size() / 3);
    EXPECT_TRUE(arrays_equal(whole, num_vertices_in_array));
}

// Storage of the test's own for a fill to be placed in: pieces of place_piece vertices.
static long long place_piece = 24, place_asked = -1;
static std::vector<std::vector<float>> placed_v, placed_n;
static std::vector<float *> placed_vp, placed_np;
static bool PlaceInTestPieces(long long count, vertex_pieces *out)
{
    place_asked = count;
    const long long pieces = (count + place_piece - 1) / place_piece;
    placed_v.assign(pieces, std::vector<float>(3 * place_piece, -7.0f));
    placed_n.assign(pieces, std::vector<float>(3 * place_piece, -7.0f));
    placed_vp.clear(), placed_np.clear();
    for (long long p = 0; p < pieces; p++)
        placed_vp.push_back(placed_v[p].data()), placed_np.push_back(placed_n[p].data());
    *out = {place_piece, placed_vp.data(), placed_np.data()};
    return true;
}
static bool RefusePlacing(long long count, vertex_pieces *)
{
    place_asked = count;
    return false;
}

// A fill placed in the caller's pieces writes there, vertex for vertex, what it writes to the
// arrays' own storage (cells and boxes that straddle two pieces split between them, the
// budget cutting at the same vertex), prints the same lines, and leaves the own storage as
// it was; a placer that refuses gets the fill in the own storage.
TEST_F(Arrays, FillPlacedInPiecesIsTheFillOfTheOwnStorage)
{
    struct Case { const char *why; int mode; int eps; long long piece; const char *budget; };
    static const Case cases[] = {
        {"surface, pieces of 24 vertices: many cells straddle two", MODE_ISOSURFACE, 0, 24, nullptr},
        {"surface, pieces of 240 vertices", MODE_ISOSURFACE, 0, 240, nullptr},
        {"surface cut by the budget inside a piece", MODE_ISOSURFACE, 0, 240, "1000"},
        {"boxes, one a piece", MODE_BOXES, 3, 24, nullptr},
        {"boxes cut by the budget", MODE_BOXES, 3, 48, "1000"},
        {"points", MODE_POINTS, 3, 24, nullptr},
    };
    set_grid(20, 18, 16, MakeNoise(20, 18, 16, 5), 1.25f, 1, 0.5f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.budget)
            setenv("ISOVIEW_VERTEX_BUDGET", c.budget, 1);
        else
            unsetenv("ISOVIEW_VERTEX_BUDGET");
        SetVertexBudget();
        epsilon = (unsigned char)c.eps;
        const std::string own_out = capture_stdout([&] { FillArraysForDisplayMode(c.mode); });
        const int n = num_vertices_in_array;
        ASSERT_GT(n, 3 * c.piece);
        const std::vector<float> own_v(vertices, vertices + 3 * (size_t)n), own_n(normals, normals + 3 * (size_t)n);
        for (int f = 0; f < 3 * n; f++)  // marks, to show that the placed fill leaves them
            vertices[f] = normals[f] = 42;

        place_piece = c.piece, place_asked = -1;
        const std::string placed_out = capture_stdout([&] { FillArraysForDisplayMode(c.mode, PlaceInTestPieces); });
        EXPECT_EQ(placed_out, own_out);
        ASSERT_EQ(num_vertices_in_array, n);
        EXPECT_EQ(place_asked, n);
        for (int v = 0; v < n && !HasFailure(); v++)
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(placed_v[v / c.piece][3 * (v % c.piece) + k], own_v[3 * v + k]) << "vertex " << v;
                EXPECT_EQ(placed_n[v / c.piece][3 * (v % c.piece) + k], own_n[3 * v + k]) << "normal " << v;
            }
        EXPECT_TRUE(std::all_of(vertices, vertices + 3 * (size_t)n, [](float f) { return f == 42; }));
        EXPECT_TRUE(std::all_of(normals, normals + 3 * (size_t)n, [](float f) { return f == 42; }));

        const std::string refused_out = capture_stdout([&] { FillArraysForDisplayMode(c.mode, RefusePlacing); });
        EXPECT_EQ(refused_out, own_out);
        EXPECT_EQ(place_asked, n);
        EXPECT_EQ(std::vector<float>(vertices, vertices + 3 * (size_t)n), own_v);
        EXPECT_EQ(std::vector<float>(normals, normals + 3 * (size_t)n), own_n);
    }
}

TEST_F(Arrays, BudgetCutsBoxesAndPointsAtWholeQuads)
{
    set_grid(10, 10, 10, std::vector<unsigned char>(1000, 128));
    setenv("ISOVIEW_VERTEX_BUDGET", "100", 1);
    SetVertexBudget();
    std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_BOXES); });
    EXPECT_EQ(num_vertices_in_array, 96);
    EXPECT_NE(out.find("WARNING: "), std::string::npos);
    EXPECT_NE(out.find("dropped the other " + std::to_string(24000 - 96)), std::string::npos) << out;
    out = capture_stdout([] { FillArraysForDisplayMode(MODE_POINTS); });
    EXPECT_EQ(num_vertices_in_array, 96);
    EXPECT_NE(out.find("kept 96 vertices, dropped the other 904"), std::string::npos) << out;
}

TEST_F(Arrays, AppendsPastABudgetSizedStorageChangeNothing)
{
    // Run as the process's first fill, the storage is exactly the budget, and the normals
    // array ends where the vertices array starts; the sanitizer does not watch this memory,
    // so the kept vertices and normals are compared after every append that must be dropped.
    setenv("ISOVIEW_VERTEX_BUDGET", "3072", 1);
    SetVertexBudget();
    set_grid(20, 20, 20, MakeNoise(20, 20, 20, 13), 1, 0.5f, 2);
    Mesh whole = reference_fill(MODE_ISOSURFACE);
    ASSERT_GT(whole.v.size() / 3, 3072u);
    std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    EXPECT_EQ(num_vertices_in_array, 3072);
    EXPECT_NE(out.find("WARNING: vertex arrays full: kept 3072 vertices, dropped the other " +
                       std::to_string(whole.v.size() / 3 - 3072)),
              std::string::npos)
        << out;
    EXPECT_TRUE(arrays_equal(whole, 3072));
    for (int extra = 0; extra < 1000; extra++)
        AddVertexToArray(v3_create(1, 2, 3), v3_create(4, 5, 6));
    EXPECT_EQ(num_vertices_in_array, 3072);
    EXPECT_TRUE(arrays_equal(whole, 3072));

    struct Case { const char *why; int mode; };
    const Case cases[] = {{"boxes", MODE_BOXES}, {"points", MODE_POINTS}};
    epsilon = 255;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        out = capture_stdout([&] { FillArraysForDisplayMode(c.mode); });
        EXPECT_EQ(num_vertices_in_array, 3072);
        EXPECT_NE(out.find("WARNING: vertex arrays full: kept 3072 vertices"), std::string::npos) << out;
        // Points: voxel 3071 is (11, 13, 7); boxes: 128 whole, the last one's last corner
        // is (maxx, miny, maxz) of voxel (7, 6, 0).
        EXPECT_TRUE(same(vertex_at(3071), c.mode == MODE_POINTS ? v3_create(11.5f, 13.5f * 0.5f, 7.5f * 2)
                                                               : v3_create(8, 3, 2)))
            << show(vertex_at(3071));
    }
}

TEST_F(Arrays, BudgetBoundaryIsExact)
{
    setenv("ISOVIEW_VERTEX_BUDGET", "24", 1);
    SetVertexBudget();
    epsilon = 255;
    struct Case { const char *why; int voxels; const char *warning; };
    const Case cases[] = {
        {"exactly the budget: no warning", 24, nullptr},
        {"one over", 25, "WARNING: vertex arrays full: kept 24 vertices, dropped the other 1 "},
        {"under", 23, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.voxels, 1, 1, std::vector<unsigned char>(c.voxels, 7));
        std::string out = capture_stdout([] { FillArraysForDisplayMode(MODE_POINTS); });
        EXPECT_EQ(num_vertices_in_array, c.voxels < 24 ? c.voxels : 24);
        if (c.warning) {
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        }
        EXPECT_EQ(vertices[3 * (num_vertices_in_array - 1)], num_vertices_in_array - 0.5f);
    }
}

TEST_F(Arrays, BudgetTextThatIsNotACountIsRefusedWithOneWarning)
{
    use_default_budget();
    const int machine_default = vertex_budget;
    const char *refused[] = {"12abc", "1e6", "lots", "99999999999999999999999", " ", " 1200", "1200 ", "\t1200"};
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        setenv("ISOVIEW_VERTEX_BUDGET", text, 1);
        testing::internal::CaptureStderr();
        SetVertexBudget();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "WARNING: ISOVIEW_VERTEX_BUDGET='" + std::string(text) + "' is not a vertex count; using " +
                      std::to_string(machine_default) + "\n");
        EXPECT_EQ(vertex_budget, machine_default);
    }
    // A count of 0 or below would leave room for nothing: the default, with its own reason.
    const char *not_above_zero[] = {"0", "-1", "-24000000"};
    for (const char *text : not_above_zero) {
        SCOPED_TRACE(text);
        setenv("ISOVIEW_VERTEX_BUDGET", text, 1);
        testing::internal::CaptureStderr();
        SetVertexBudget();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "WARNING: ISOVIEW_VERTEX_BUDGET='" + std::string(text) + "' is not a vertex count above 0; using " +
                      std::to_string(machine_default) + "\n");
        EXPECT_EQ(vertex_budget, machine_default);
    }
    use_default_budget();
}

// Caps the address space just above what the process uses, runs the fill of `mode` on the
// grid already set, and exits 0 when it printed exactly `expected`.
[[maybe_unused]] static void fill_with_little_memory(int mode, const std::string &expected)
{
    limit_address_space_to_use_plus((4u << 20));
    std::string out = capture_stdout([&] { FillArraysForDisplayMode(mode); });
    fprintf(stderr, "%s", out.c_str());
    exit(out == expected ? 0 : 1);
}

TEST(ArraysDeathTest, FillWhoseScratchCannotBeHadKeepsNothingAndWarns)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing; the Release build runs this";
#else
    struct Case { const char *why; int mode, nx, ny, nz; const char *what; const char *generated; };
    const Case cases[] = {
        {"the surface's bit grid (32 MB) on every thread count", MODE_ISOSURFACE, 512, 512, 1024,
         "the isosurface's scratch memory", "generated 0 triangles\n"},
        {"the points' per-axis tables (64 MB) for one long row", MODE_POINTS, 1 << 24, 1, 1,
         "the points' scratch memory", ""},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Untouched zero pages: the grid costs address space, not memory.
        volume = (unsigned char *)calloc((size_t)c.nx * c.ny * c.nz, 1);
        ASSERT_NE(volume, nullptr);
        nx = c.nx, ny = c.ny, nz = c.nz;
        sizex = sizey = sizez = 1;
        isovalue = 128, epsilon = 0;  // nothing selected, no cell crossed: only the scratch is needed
        const std::string expected = std::string("Filling vertex/normal arrays... ") + c.generated +
                                     "done, 0 array vertices used (1 per point, 4 per quad, 3 per triangle)\n"
                                     "WARNING: out of memory: could not allocate " + c.what +
                                     "; the arrays are left empty\n";
        EXPECT_EXIT(fill_with_little_memory(c.mode, expected), testing::ExitedWithCode(0), "");
        free(volume);
        volume = nullptr;
        nx = ny = nz = 0;
    }
#endif
}
