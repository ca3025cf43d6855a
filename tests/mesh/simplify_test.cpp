// Simplification: flat faces collapse and the surface stays closed; open edges stay where they are.
#include "mesh/mesh.h"

#include "mesh_fixtures.h"
#include "gtest/gtest.h"

namespace {

TEST(SimplifyMesh, FlatFacesCollapseAndStayClosed)
{
    mesh m = fine_box(8);
    const mesh full = m;
    mesh_measures before = MeasureMesh(m);
    simplify_result r = SimplifyMesh(m, 0.01);
    mesh_measures after = MeasureMesh(m);
    EXPECT_EQ(r.triangles_before, 6 * 8 * 8 * 2);
    EXPECT_EQ(r.triangles_after, after.triangles);
    EXPECT_LT(after.triangles, before.triangles / 10);
    EXPECT_EQ(after.boundary_edges, 0);
    EXPECT_NEAR(after.volume, 512, 1e-6);
    EXPECT_NEAR(after.area, before.area, 1e-6);
    EXPECT_LE(r.estimate, 0.01);
    deviation d = MeasureDeviation(m, full, 0.01, 1);
    EXPECT_EQ(d.within, d.points);
    EXPECT_LE(d.largest, 1e-6);
}

TEST(SimplifyMesh, BordersStayWhereTheyAre)
{
    mesh m = square_grid(10, 0);
    mesh_measures before = MeasureMesh(m);
    SimplifyMesh(m, 0.5);
    mesh_measures after = MeasureMesh(m);
    EXPECT_LT(after.triangles, before.triangles);
    EXPECT_EQ(after.boundary_edges, before.boundary_edges);  // every border vertex kept
    EXPECT_NEAR(after.area, 100, 1e-9);
}

} // namespace
