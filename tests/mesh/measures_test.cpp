// The measures of meshes built here with known areas, volumes, pieces and open edges, and
// their printed form.
#include "mesh/mesh.h"

#include <cmath>

#include "mesh_fixtures.h"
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
              "vertices=8 triangles=12 pieces=1 boundary_edges=0 area=57 volume=27 box=1,2,3:3,5,7.5");
    mesh open = box_mesh(0, 0, 0, 1, 1, 1);
    open.indices.resize(30);
    EXPECT_EQ(FormatMeasures(MeasureMesh(open)),
              "vertices=8 triangles=10 pieces=1 boundary_edges=4 area=5 volume=open box=0,0,0:1,1,1");
}

} // namespace
