// Measures of meshes with known areas, volumes, pieces and open edges, whole and part by part, and printed.
#include "mesh/mesh.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/parallel.h"

#include "mesh_fixtures.h"
#include "test_support.h"
#include "gtest/gtest.h"

namespace {

TEST(MeasureMesh, KnownShapes)
{
    mesh tetrahedron;
    tetrahedron.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tetrahedron.indices = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    mesh open_box = box_mesh(0, 0, 0, 1, 1, 1);
    open_box.indices.resize(30);  // without its last face (x high)
    mesh one_reversed = box_mesh(0, 0, 0, 1, 1, 1);
    std::swap(one_reversed.indices[0], one_reversed.indices[1]);
    mesh fin;  // three triangles on the edge 0-1, two of them running 0 -> 1
    fin.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1};
    fin.indices = {0, 1, 2, 1, 0, 3, 0, 1, 4};
    struct Case {
        const char *why;
        mesh m;
        long long vertices, triangles, pieces, boundary, nonmanifold;
        double area, volume;
        double lo[3], hi[3];
    } cases[] = {
        {"a box, outward", box_mesh(1, 2, 3, 3, 5, 7), 8, 12, 1, 0, 0, 2 * (6 + 8 + 12), 24, {1, 2, 3}, {3, 5, 7}},
        {"a box, inward: negative volume", box_mesh(0, 0, 0, 2, 3, 4, true), 8, 12, 1, 0, 0, 52, -24, {0, 0, 0}, {2, 3, 4}},
        {"a tetrahedron", tetrahedron, 4, 4, 1, 0, 0, 1.5 + std::sqrt(3.0) / 2, 1.0 / 6, {0, 0, 0}, {1, 1, 1}},
        {"a box without a face: a square of open edges", open_box, 8, 10, 1, 4, 0, 5, 0, {0, 0, 0}, {1, 1, 1}},
        {"one triangle reversed: its edges and its neighbours', each edge twice one way", one_reversed, 8, 12, 1, 6, 3, 6, 0, {0, 0, 0}, {1, 1, 1}},
        {"two boxes and a cavity", joined(joined(box_mesh(0, 0, 0, 4, 4, 4), box_mesh(1, 1, 1, 2, 2, 2, true)),
                                          box_mesh(10, 0, 0, 11, 1, 1)),
         24, 36, 3, 0, 0, 96 + 6 + 6, 64 - 1 + 1, {0, 0, 0}, {11, 4, 4}},
        {"a flat grid", square_grid(3, 2), 16, 18, 1, 12, 0, 9, 0, {0, 0, 2}, {3, 3, 2}},
        {"a fin: one edge in three triangles", fin, 5, 3, 1, 6, 1, 1.5, 0, {0, -1, 0}, {1, 1, 1}},
        {"nothing", mesh(), 0, 0, 0, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        mesh_measures r = MeasureMesh(c.m);
        EXPECT_EQ(r.vertices, c.vertices);
        EXPECT_EQ(r.triangles, c.triangles);
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.boundary_edges, c.boundary);
        EXPECT_EQ(r.nonmanifold_edges, c.nonmanifold);
        EXPECT_NEAR(r.area, c.area, 1e-9);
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
    mesh_measures r = MeasureMesh(box_mesh(1, 2, 3, 3, 5, 7.5f));
    EXPECT_EQ(FormatMeasures(r),
              "vertices=8 triangles=12 pieces=1 boundary_edges=0 nonmanifold_edges=0 area=57 volume=27 box=1,2,3:3,5,7.5");
    mesh open = box_mesh(0, 0, 0, 1, 1, 1);
    open.indices.resize(30);
    EXPECT_EQ(FormatMeasures(MeasureMesh(open)),
              "vertices=8 triangles=10 pieces=1 boundary_edges=4 nonmanifold_edges=0 area=5 volume=open box=0,0,0:1,1,1");
}

// Triangles [first, end) of m as a mesh of its own, holding only the vertices they use, as a
// slab of a streamed surface holds its own copy of the vertices on its seams.
mesh part_of(const mesh &m, long long first, long long end)
{
    mesh p = m;
    p.indices.assign(m.indices.begin() + 3 * first, m.indices.begin() + 3 * end);
    DropUnusedVertices(p);
    return p;
}

TEST(AddToMeasures, PartsAddUpToTheWholeMesh)
{
    // Past two blocks of triangles, so that block sums are added in turn.
    const mesh whole = fine_box(110);
    const long long nt = whole.TriangleCount();
    ASSERT_GT(nt, 2 * 65536);
    const mesh_measures expected = MeasureMesh(whole);
    const double centre[3] = {55, 55, 55};

    // One part about the box's centre: MeasureMesh's sums, bit for bit, on any thread count.
    {
        const kept_fill_threads kept;
        for (int threads : {1, 0, 3}) {
            SCOPED_TRACE(threads);
            fill_threads = threads;
            mesh_measures one;
            AddToMeasures(whole, centre, one);
            EXPECT_EQ(one.area, expected.area);
            EXPECT_EQ(one.volume, expected.volume);
            EXPECT_EQ(one.vertices, expected.vertices);
            EXPECT_EQ(one.triangles, expected.triangles);
            for (int a = 0; a < 3; a++) {
                EXPECT_EQ(one.lo[a], expected.lo[a]);
                EXPECT_EQ(one.hi[a], expected.hi[a]);
            }
        }
    }

    // Three parts with their seams' vertices in both neighbours, and an empty part first:
    // the same area, volume and box; vertices counted once a part.
    const std::vector<mesh> parts = {mesh(), part_of(whole, 0, nt / 3), part_of(whole, nt / 3, nt / 2),
                                     part_of(whole, nt / 2, nt)};
    mesh_measures added, merged;
    long long part_vertices = 0;
    for (const mesh &p : parts) {
        AddToMeasures(p, centre, added);
        mesh_measures alone;
        AddToMeasures(p, centre, alone);
        MergeMeasures(merged, alone);
        part_vertices += p.VertexCount();
    }
    for (const mesh_measures &r : {added, merged}) {
        EXPECT_NEAR(r.area, expected.area, 1e-9 * expected.area);
        EXPECT_NEAR(r.volume, expected.volume, 1e-9 * expected.volume);
        EXPECT_EQ(r.triangles, nt);
        EXPECT_EQ(r.vertices, part_vertices);
        EXPECT_GT(r.vertices, expected.vertices);
        for (int a = 0; a < 3; a++) {
            EXPECT_EQ(r.lo[a], 0);
            EXPECT_EQ(r.hi[a], 110);
        }
        EXPECT_EQ(r.pieces, 0);  // left alone: pieces and open edges need the whole mesh
        EXPECT_EQ(r.boundary_edges, 0);
    }
}

TEST(AddToMeasures, TheBoxIsThePartsOwnWhereNothingCameBefore)
{
    // A box far from the origin: an empty part, or an empty merged one, must not pull the box
    // to 0.
    const mesh far = box_mesh(10, 20, 30, 11, 22, 33);
    const double origin[3] = {0, 0, 0};
    mesh_measures sums;
    AddToMeasures(mesh(), origin, sums);
    AddToMeasures(far, origin, sums);
    MergeMeasures(sums, mesh_measures());
    AddToMeasures(mesh(), origin, sums);
    EXPECT_EQ(sums.vertices, 8);
    const double lo[3] = {10, 20, 30}, hi[3] = {11, 22, 33};
    for (int a = 0; a < 3; a++) {
        EXPECT_EQ(sums.lo[a], lo[a]);
        EXPECT_EQ(sums.hi[a], hi[a]);
    }
    EXPECT_NEAR(sums.volume, 6, 1e-9);  // closed: the same about any origin
    mesh_measures merged;
    MergeMeasures(merged, sums);
    EXPECT_EQ(FormatSums(merged), FormatSums(sums));
}

TEST(AddToMeasures, PrintedForm)
{
    const double origin[3] = {2, 3.5, 5.25};
    mesh_measures sums;
    AddToMeasures(box_mesh(1, 2, 3, 3, 5, 7.5f), origin, sums);
    EXPECT_EQ(FormatSums(sums), "vertices=8 triangles=12 area=57 volume=27 box=1,2,3:3,5,7.5");
    // Without the whole mesh's open edges the volume is always printed as a number.
    mesh open = box_mesh(0, 0, 0, 1, 1, 1);
    open.indices.resize(30);
    mesh_measures open_sums;
    AddToMeasures(open, origin, open_sums);
    EXPECT_EQ(FormatSums(open_sums).find("open"), std::string::npos);
    EXPECT_EQ(FormatSums(mesh_measures()), "vertices=0 triangles=0 area=0 volume=0 box=0,0,0:0,0,0");
}

} // namespace
