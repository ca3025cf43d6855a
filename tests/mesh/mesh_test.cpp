// Welded meshes: the key rule, welding, measures, pieces, simplification and deviation, on
// meshes built here with known areas and volumes.
#include "mesh/mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>

#include "surface/arrays.h"
#include "gtest/gtest.h"

namespace {

// A box from lo to hi as 12 triangles over its 8 corners (corner c: bit 0 x, bit 1 y, bit
// 2 z at hi), wound outward; inward reverses every triangle.
mesh box_mesh(const float lo[3], const float hi[3], bool inward = false)
{
    // Tests rely on the order built here: 8 corners, then 6 faces of 6 indices. The last face, {1,
    // 3, 7, 5} at x high, fills indices 30 to 35, so cutting the list to 30 opens exactly that
    // side.
    mesh m;
    // Corner 5 is binary 101, so it takes x from hi, y from lo and z from hi.
    for (int c = 0; c < 8; c++)
        for (int a = 0; a < 3; a++)
            m.positions.push_back((c >> a) & 1 ? hi[a] : lo[a]);
    // Each face's corners counter-clockwise seen from outside.
    const uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto &f : faces) {
        // The quad is cut along the diagonal from f[0] to f[2], and both halves keep the quad's
        // winding.
        const uint32_t tri[6] = {f[0], f[1], f[2], f[0], f[2], f[3]};
        for (int t = 0; t < 2; t++) {
            m.indices.push_back(tri[3 * t]);
            // Swapping the second and third corner reverses a triangle while its first corner
            // stays in place.
            m.indices.push_back(tri[3 * t + (inward ? 2 : 1)]);
            m.indices.push_back(tri[3 * t + (inward ? 1 : 2)]);
        }
    }
    return m;
}

mesh box_mesh(float x0, float y0, float z0, float x1, float y1, float z1, bool inward = false)
{
    const float lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
    return box_mesh(lo, hi, inward);
}

// Both meshes' vertices and triangles in one.
mesh joined(mesh a, const mesh &b)
{
    // The offset has to be taken before b's vertices are appended, or b's indices would be shifted
    // by the joined count. Coincident vertices are not merged, so boxes that touch still count as
    // separate pieces.
    const uint32_t offset = (uint32_t)a.VertexCount();
    a.positions.insert(a.positions.end(), b.positions.begin(), b.positions.end());
    for (uint32_t v : b.indices)
        a.indices.push_back(v + offset);
    return a;
}

// A flat n x n grid of unit squares in the plane z, two triangles each, facing +z.
mesh square_grid(int n, float z)
{
    mesh m;
    for (int y = 0; y <= n; y++)
        for (int x = 0; x <= n; x++)
            m.positions.insert(m.positions.end(), {(float)x, (float)y, z});
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            // Rows hold n + 1 vertices. With n = 3, the square at x = 1, y = 2 has a = 9, b = 10,
            // c = 13 and d = 14; a, b, d and a, d, c both run counter-clockwise seen from +z.
            uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    return m;
}

// The surface of a box whose faces are split into n x n squares, welded and wound outward:
// many triangles, all in six planes.
mesh fine_box(int n)
{
    // Vertices are looked up by integer position, so squares on neighbouring faces share the
    // vertices along the box's edges and the surface is closed. For n = 8 that gives 9^3 - 7^3 =
    // 386 vertices.
    std::map<std::array<int, 3>, uint32_t> index;
    mesh m;
    auto vertex = [&](std::array<int, 3> p) {
        auto it = index.find(p);
        if (it != index.end())
            return it->second;
        // The count before the insertion is the new vertex's number, so it is read before
        // positions grows.
        uint32_t v = (uint32_t)m.VertexCount();
        index[p] = v;
        m.positions.insert(m.positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
        return v;
    };
    for (int axis = 0; axis < 3; axis++)
        for (int side = 0; side < 2; side++) {
            // Taking the next two axes cyclically keeps (u, w, axis) right-handed: axis 0 gives y
            // and z, axis 1 gives z and x, axis 2 gives x and y.
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    uint32_t q[4];
                    // The four offsets walk around the square, (0,0), (1,0), (1,1), (0,1), so q
                    // can be split along q[0] to q[2] like any other quad.
                    const int du[4] = {0, 1, 1, 0}, dw[4] = {0, 0, 1, 1};
                    for (int k = 0; k < 4; k++) {
                        std::array<int, 3> p;
                        p[axis] = side * n, p[u] = i + du[k], p[w] = j + dw[k];
                        q[k] = vertex(p);
                    }
                    // (u, w) is right-handed with the axis: counter-clockwise faces +axis.
                    if (side == 1)
                        m.indices.insert(m.indices.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
                    else
                        m.indices.insert(m.indices.end(), {q[0], q[2], q[1], q[0], q[3], q[2]});
                }
        }
    return m;
}

TEST(KeyRule, CoordinatesAreTheViewersMidpoints)
{
    // Here h is the doubled coordinate: 5 stands for 2.5 voxels, and 3 at size 1.5 gives 1.5 * 1.5
    // = 2.25.
    struct Case {
        const char *why;
        long long h;
        float size;
        float expected;
    } cases[] = {
        {"an even key is a voxel", 4, 1, 2},
        {"an odd key is halfway", 5, 1, 2.5f},
        {"scaled after the midpoint", 3, 1.5f, 2.25f},
        {"a cap half a voxel below voxel 0", -1, 2, -1},
        {"zero", 0, 0.7f, 0},
        {"a negative size mirrors", 3, -1, -1.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The comparison is exact on purpose, since a different order of rounding could give a
        // neighbouring float.
        EXPECT_EQ(KeyCoordinate(c.h, c.size), c.expected);
    }
    // The viewer's rounding, i * 0.5f + (i + 1) * 0.5f then times the size, on awkward sizes.
    for (long long i = 0; i < 3000; i += 7) {
        const float size = 0.7f + (float)i * 1e-4f;
        // Key 2i + 1 lies between voxels i and i + 1: for i = 7, key 15 is 3.5 + 4 = 7.5 before
        // scaling.
        EXPECT_EQ(KeyCoordinate(2 * i + 1, size), ((float)i * 0.5f + (float)(i + 1) * 0.5f) * size);
        EXPECT_EQ(KeyCoordinate(2 * i, size), ((float)i * 0.5f + (float)i * 0.5f) * size);
    }
}

TEST(KeyRule, PackedKeysFollowStorageOrderAndUnpack)
{
    // Each axis runs from -1 to 2n - 1, which is 2n + 1 keys: 3 voxels give -1 to 5, hence 7.
    const key_grid g = KeyGridForVoxels(3, 4, 5);
    EXPECT_EQ(g.size[0], 7u);
    EXPECT_EQ(g.size[1], 9u);
    EXPECT_EQ(g.size[2], 11u);
    // x fastest, z slowest; -1 on every axis is key 0, the far corner the last key.
    EXPECT_EQ(PackKey(g, -1, -1, -1), 0u);
    EXPECT_EQ(PackKey(g, 0, -1, -1), 1u);
    // One step in y passes a whole row of 7 keys, and one step in z passes 7 * 9 = 63.
    EXPECT_EQ(PackKey(g, -1, 0, -1), 7u);
    EXPECT_EQ(PackKey(g, -1, -1, 0), 63u);
    EXPECT_EQ(PackKey(g, 5, 7, 9), 7u * 9 * 11 - 1);
    // The strides of 2 and 3 still land on both ends of their axes, so the extreme keys take part
    // in the round trip.
    for (long long hz = -1; hz <= 9; hz++)
        for (long long hy = -1; hy <= 7; hy += 2)
            for (long long hx = -1; hx <= 5; hx += 3) {
                long long h[3];
                UnpackKey(g, PackKey(g, hx, hy, hz), h);
                EXPECT_EQ(h[0], hx);
                EXPECT_EQ(h[1], hy);
                EXPECT_EQ(h[2], hz);
            }
    // About 4e9 keys on each axis multiply to some 6.4e28, far more than 64 bits can number, so
    // the grid must be refused rather than wrap around.
    EXPECT_THROW(KeyGridForVoxels(2000000000, 2000000000, 2000000000), std::length_error);
}

TEST(WeldKeys, OneVertexPerDistinctKeyInKeyOrder)
{
    // The vertices are the sorted distinct keys, and each index is the rank of its corner's key:
    // 9, 2, 5 sorts to 2, 5, 9, so the corners become 2, 0, 1.
    struct Case {
        const char *why;
        std::vector<uint64_t> keys;
        std::vector<uint64_t> vertices;
        std::vector<uint32_t> indices;
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"three distinct keys", {9, 2, 5}, {2, 5, 9}, {2, 0, 1}},
        {"two triangles sharing an edge", {1, 2, 3, 3, 2, 4}, {1, 2, 3, 4}, {0, 1, 2, 2, 1, 3}},
        {"one key everywhere", {7, 7, 7, 7, 7, 7}, {7}, {0, 0, 0, 0, 0, 0}},
        {"the largest key", {1000, 0, 999}, {0, 999, 1000}, {2, 0, 1}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<uint64_t> vertex_keys;
        std::vector<uint32_t> indices;
        std::vector<uint64_t> keys = c.keys;
        // The limit is exclusive: 1001 is one more than the largest key used in the cases.
        WeldKeys(keys.data(), keys.size(), 1001, vertex_keys, indices);
        EXPECT_EQ(vertex_keys, c.vertices);
        EXPECT_EQ(indices, c.indices);
    }
}

// Many keys over many sorting blocks and digits, against a map, and the same on one thread
// as on all of them.
TEST(WeldKeys, LargeInputMatchesAMapOnAnyThreadCount)
{
    // The fixed seed makes every run weld the same keys.
    std::mt19937_64 random(7);
    const uint64_t limit = 1ULL << 41;
    std::vector<uint64_t> keys(600000);
    for (size_t i = 0; i < keys.size(); i++)  // about four uses of each key, some far apart
        keys[i] = i % 5 == 0 ? random() % limit : (random() % 150000) * 14000003ULL % limit;
    // A map iterates in ascending key order, so numbering its entries as they come gives the rank
    // expected of each key.
    std::map<uint64_t, uint32_t> expected;
    for (uint64_t k : keys)
        expected[k] = 0;
    uint32_t n = 0;
    for (auto &e : expected)
        e.second = n++;

    const int saved = fill_threads;
    std::vector<uint64_t> first_keys;
    std::vector<uint32_t> first_indices;
    // One thread goes first and becomes the reference that the later thread counts are compared
    // with; 0 means all threads.
    for (int threads : {1, 0, 3}) {
        SCOPED_TRACE(threads);
        fill_threads = threads;
        std::vector<uint64_t> vertex_keys;
        std::vector<uint32_t> indices;
        // The keys are needed again, both for the lookups below and for the next thread count, so
        // the weld gets a copy to work on.
        std::vector<uint64_t> scratch = keys;
        WeldKeys(scratch.data(), scratch.size(), limit, vertex_keys, indices);
        // Both sizes are asserted first, so that the loop over the corners cannot read past the
        // end of indices.
        ASSERT_EQ(vertex_keys.size(), expected.size());
        ASSERT_EQ(indices.size(), keys.size());
        for (size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(indices[i], expected[keys[i]]) << "corner " << i;
        if (first_keys.empty()) {
            first_keys = vertex_keys, first_indices = indices;
        } else {
            EXPECT_EQ(vertex_keys, first_keys);
            EXPECT_EQ(indices, first_indices);
        }
    }
    fill_threads = saved;
}

TEST(MeshFromKeys, PositionsAreTheKeysCoordinates)
{
    const key_grid g = KeyGridForVoxels(4, 4, 4);
    // The first key becomes -0.5 * 2 = -1, 0 and 1.5 * 0.5 = 0.75. In the second, z is 7, the last
    // key of a 4-voxel axis, and gives 3.5 * 0.5 = 1.75.
    const std::vector<uint64_t> keys = {PackKey(g, -1, 0, 3), PackKey(g, 1, 2, 7)};
    const float size[3] = {2, 1, 0.5f};
    // The indices must come through as given, even for a triangle that uses one vertex twice.
    mesh m = MeshFromKeys(g, keys, {0, 1, 1}, size);
    EXPECT_EQ(m.positions, (std::vector<float>{-1, 0, 0.75f, 1, 1, 1.75f}));
    EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 1}));
    // The sums, such as 1000000.75, are exactly representable as floats, so the moved positions
    // can be compared exactly.
    const double offset[3] = {10, -0.5, 1e6};
    TranslateMesh(m, offset);
    EXPECT_EQ(m.positions, (std::vector<float>{9, -0.5f, 1000000.75f, 11, 0.5f, 1000001.75f}));
}

TEST(OrderVerticesByFirstUse, NumbersVerticesAsTheTrianglesMeetThem)
{
    mesh m;
    m.positions = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};  // vertex 1 is used by no triangle
    m.indices = {4, 2, 0, 0, 2, 3, 3, 4, 0};
    // First uses run 4, 2, 0, 3, so these become 0, 1, 2, 3; vertex 1 is met nowhere and its
    // position is dropped.
    OrderVerticesByFirstUse(m);
    EXPECT_EQ(m.positions, (std::vector<float>{4, 4, 4, 2, 2, 2, 0, 0, 0, 3, 3, 3}));
    EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 3, 0, 2}));
    // Many blocks: the same numbering on every thread count, each vertex first met in order.
    mesh big = square_grid(400, 0);
    // Reversing the indices makes the triangles meet the vertices from the far end, so the grid's
    // own numbering is no longer the answer.
    std::reverse(big.indices.begin(), big.indices.end());
    const int saved = fill_threads;
    fill_threads = 1;
    mesh one = big;
    OrderVerticesByFirstUse(one);
    fill_threads = 0;
    OrderVerticesByFirstUse(big);
    fill_threads = saved;
    EXPECT_EQ(big.positions, one.positions);
    EXPECT_EQ(big.indices, one.indices);
    uint32_t next = 0;
    // next is the number of vertices met so far. An index may repeat an earlier vertex or be
    // exactly next; a larger one would have skipped a number.
    for (uint32_t v : big.indices) {
        ASSERT_LE(v, next);
        next = std::max(next, v + 1);
    }
    EXPECT_EQ(next, big.VertexCount());
}

TEST(MeasureMesh, KnownShapes)
{
    mesh tetrahedron;
    tetrahedron.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tetrahedron.indices = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    mesh open_box = box_mesh(0, 0, 0, 1, 1, 1);
    open_box.indices.resize(30);  // without its last face (x high)
    mesh one_reversed = box_mesh(0, 0, 0, 1, 1, 1);
    // Swapping two corners reverses the first triangle. Its three edges are then run twice in the
    // same direction, and both uses lack an opposite, which gives the 6 boundary edges expected
    // below.
    std::swap(one_reversed.indices[0], one_reversed.indices[1]);
    struct Case {
        const char *why;
        mesh m;
        long long vertices, triangles, pieces, boundary;
        double area, volume;
        double lo[3], hi[3];
    } cases[] = {
        {"a box, outward", box_mesh(1, 2, 3, 3, 5, 7), 8, 12, 1, 0, 2 * (6 + 8 + 12), 24, {1, 2, 3}, {3, 5, 7}},
        {"a box, inward: negative volume", box_mesh(0, 0, 0, 2, 3, 4, true), 8, 12, 1, 0, 52, -24, {0, 0, 0}, {2, 3, 4}},
        {"a tetrahedron", tetrahedron, 4, 4, 1, 0, 1.5 + std::sqrt(3.0) / 2, 1.0 / 6, {0, 0, 0}, {1, 1, 1}},
        {"a box without a face: a square of open edges", open_box, 8, 10, 1, 4, 5, 0, {0, 0, 0}, {1, 1, 1}},
        {"one triangle reversed: its edges and its neighbours'", one_reversed, 8, 12, 1, 6, 6, 0, {0, 0, 0}, {1, 1, 1}},
        {"two boxes and a cavity", joined(joined(box_mesh(0, 0, 0, 4, 4, 4), box_mesh(1, 1, 1, 2, 2, 2, true)),
                                          box_mesh(10, 0, 0, 11, 1, 1)),
         24, 36, 3, 0, 96 + 6 + 6, 64 - 1 + 1, {0, 0, 0}, {11, 4, 4}},
        {"a flat grid", square_grid(3, 2), 16, 18, 1, 12, 9, 0, {0, 0, 2}, {3, 3, 2}},
        {"nothing", mesh(), 0, 0, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        mesh_measures r = MeasureMesh(c.m);
        EXPECT_EQ(r.vertices, c.vertices);
        EXPECT_EQ(r.triangles, c.triangles);
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.boundary_edges, c.boundary);
        EXPECT_NEAR(r.area, c.area, 1e-9);
        // An open surface encloses no definite volume, so the volume given for the open cases is a
        // filler and is not compared.
        if (c.boundary == 0) {
            EXPECT_NEAR(r.volume, c.volume, 1e-9);
        }
        for (int a = 0; a < 3; a++) {
            EXPECT_EQ(r.lo[a], c.lo[a]);
            EXPECT_EQ(r.hi[a], c.hi[a]);
        }
    }
}

TEST(MeasureMesh, PrintedForm)
{
    // The sides are 2, 3 and 4.5, so the area is 2 * (6 + 9 + 13.5) = 57 and the volume 27.
    mesh_measures r = MeasureMesh(box_mesh(1, 2, 3, 3, 5, 7.5f));
    EXPECT_EQ(FormatMeasures(r),
              "vertices=8 triangles=12 pieces=1 boundary_edges=0 area=57 volume=27 box=1,2,3:3,5,7.5");
    mesh open = box_mesh(0, 0, 0, 1, 1, 1);
    open.indices.resize(30);
    // With boundary edges present, the printed form says "open" in place of a volume.
    EXPECT_EQ(FormatMeasures(MeasureMesh(open)),
              "vertices=8 triangles=10 pieces=1 boundary_edges=4 area=5 volume=open box=0,0,0:1,1,1");
}

TEST(KeepLargestPiece, KeepsThePieceOfMostArea)
{
    // Three pieces: a box of area 6, a flat grid of area 16, a box of area 8.
    mesh m = joined(joined(box_mesh(0, 0, 0, 1, 1, 1), square_grid(4, 5)), box_mesh(20, 0, 0, 21, 1.5f, 1));
    // The mesh is reduced in place, while the result reports the areas from before the cut. The
    // largest piece is the middle one, so keeping simply the first or last would fail.
    largest_piece r = KeepLargestPiece(m);
    EXPECT_EQ(r.pieces, 3);
    EXPECT_DOUBLE_EQ(r.kept_area, 16);
    EXPECT_DOUBLE_EQ(r.total_area, 6 + 16 + 8);
    mesh_measures after = MeasureMesh(m);
    EXPECT_EQ(after.pieces, 1);
    EXPECT_EQ(after.vertices, 25);
    EXPECT_EQ(after.triangles, 32);
    EXPECT_EQ(after.lo[2], 5);
    // The kept vertices keep their order: the grid's own.
    EXPECT_EQ(m.positions, square_grid(4, 5).positions);
    EXPECT_EQ(m.indices, square_grid(4, 5).indices);

    mesh empty;
    EXPECT_EQ(KeepLargestPiece(empty).pieces, 0);
}

TEST(SimplifyMesh, FlatFacesCollapseAndStayClosed)
{
    mesh m = fine_box(8);
    // Simplification overwrites m, so the full surface is copied first as the reference for the
    // deviation.
    const mesh full = m;
    mesh_measures before = MeasureMesh(m);
    simplify_result r = SimplifyMesh(m, 0.01);
    mesh_measures after = MeasureMesh(m);
    EXPECT_EQ(r.triangles_before, 6 * 8 * 8 * 2);
    EXPECT_EQ(r.triangles_after, after.triangles);
    // There are 768 triangles at the start, so at most 76 may remain; the flat box itself needs
    // just 12.
    EXPECT_LT(after.triangles, before.triangles / 10);
    EXPECT_EQ(after.boundary_edges, 0);
    EXPECT_NEAR(after.volume, 512, 1e-6);
    EXPECT_NEAR(after.area, before.area, 1e-6);
    EXPECT_LE(r.estimate, 0.01);
    // Distances run from the reduced mesh to the full one. All corners lie in the original planes,
    // so the largest distance must be near zero, well below the bound.
    deviation d = MeasureDeviation(m, full, 0.01, 1);
    EXPECT_EQ(d.within, d.points);
    EXPECT_LE(d.largest, 1e-6);
}

TEST(SimplifyMesh, BordersStayWhereTheyAre)
{
    mesh m = square_grid(10, 0);
    mesh_measures before = MeasureMesh(m);
    // The bound is half a square wide, loose enough that a careless collapse could shave the
    // border; the unchanged count of 40 open edges and the area of 100 rule that out.
    SimplifyMesh(m, 0.5);
    mesh_measures after = MeasureMesh(m);
    EXPECT_LT(after.triangles, before.triangles);
    EXPECT_EQ(after.boundary_edges, before.boundary_edges);  // every border vertex kept
    EXPECT_NEAR(after.area, 100, 1e-9);
}

TEST(MeasureDeviation, DistancesToAnotherSurface)
{
    const mesh full = square_grid(6, 0);
    struct Case {
        const char *why;
        mesh reduced;
        // bound decides which points count as within, and reach is how far the search goes. At
        // reach 0.2 a surface 0.3 away is not found, so its distance is infinite and no point is
        // within, even under a bound of 0.35.
        double bound, reach;
        double fraction_within, largest;
    } cases[] = {
        {"the same surface", square_grid(6, 0), 1e-9, 1, 1, 0},
        {"a parallel plane 0.3 above, bound 0.25", square_grid(6, 0.3f), 0.25, 1, 0, 0.3},
        {"a parallel plane 0.3 above, bound 0.35", square_grid(6, 0.3f), 0.35, 1, 1, 0.3},
        {"past the reach: infinite", square_grid(6, 0.3f), 0.35, 0.2, 0, INFINITY},
        {"nothing to measure", mesh(), 0.1, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        deviation d = MeasureDeviation(c.reduced, full, c.bound, c.reach);
        // Four points are measured per triangle: the 6 x 6 grid has 72 triangles and so 288
        // points, and an empty mesh has none.
        EXPECT_EQ(d.points, 4 * c.reduced.TriangleCount());
        EXPECT_EQ(d.within, (long long)(c.fraction_within * d.points));
        // The difference of two infinities is NaN, so an infinite distance is checked for being
        // infinite instead of for being near.
        if (std::isinf(c.largest))
            EXPECT_TRUE(std::isinf(d.largest));
        else
            EXPECT_NEAR(d.largest, c.largest, 1e-6);
    }
    // A point beside the surface is measured to its edge, not to its plane.
    mesh beside = square_grid(1, 0);
    for (size_t i = 0; i < beside.positions.size(); i += 3)
        beside.positions[i] += 6.5f;  // x from 6.5 to 7.5, next to the grid's edge at x = 6
    // The shifted square lies in the grid's own plane, so a distance to the plane would be 0. The
    // reach of 4 is enough to find the edge at x = 6, and 7.5 - 6 = 1.5.
    deviation d = MeasureDeviation(beside, full, 10, 4);
    EXPECT_NEAR(d.largest, 1.5, 1e-6);  // the midpoint of the far edge, at x = 7.5
}

} // namespace
