// Placing welded vertices: the faces' normals where the gradient gives none, and a grid whose
// voxel size leaves every vertex to them.
#include "mesh/surface_vertices.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"

TEST(FillNormalsFromFaces, MeanOfTheFacesOrTheFirstFace)
{
    // Vertex 0 is shared by every triangle; each case gives the triangles around it.
    struct Case {
        const char *why;
        std::vector<float> positions;
        std::vector<uint32_t> indices;
        float expected[3];
    } cases[] = {
        {"two faces: their mean", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
         {0, 1, 2, 0, 3, 1}, {0, (float)M_SQRT1_2, (float)M_SQRT1_2}},
        {"opposite faces cancel: the first", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 1}, {0, 0, 1}},
        {"a face of no area adds nothing", {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0}, {0, 1, 2, 0, 1, 3}, {0, 0, 1}},
        {"no area anywhere: zero", {0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 1, 2}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        mesh m;
        m.positions = c.positions;
        m.indices = c.indices;
        m.normals.assign(m.positions.size(), 7.0f);  // the others are left as they are
        std::vector<unsigned char> missing(m.positions.size() / 3, 0);
        missing[0] = 1;
        FillNormalsFromFaces(m, missing);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(m.normals[a], c.expected[a], 1e-6) << "axis " << a;
        EXPECT_EQ(m.normals[3], 7.0f);
    }
}

// A voxel size of 0 gives no gradient anywhere: every normal comes from the faces, unit or
// zero, never NaN.
TEST(BuildPlacedMesh, AZeroVoxelSizeTakesTheFacesNormals)
{
    const int n = 4;
    std::vector<unsigned char> v(n * n * n, 0);
    v[1 + n * (1 + n * 1)] = v[2 + n * (1 + n * 1)] = v[1 + n * (2 + n * 2)] = 200;
    const key_grid kg = MakeKeyGrid(n, n, n);
    const vertex_grid g = {v.data(), n, n, n, 1, n, n * n, 0, 100, {1, 0, 1}};
    // The keys of the edges around voxel (1, 1, 1), three of them a triangle.
    const std::vector<uint64_t> keys = {PackKey(kg, 1, 2, 2), PackKey(kg, 2, 1, 2), PackKey(kg, 2, 2, 1),
                                        PackKey(kg, 3, 2, 2)};
    mesh m = BuildPlacedMesh(kg, keys, {0, 1, 2, 0, 2, 3}, g, vertex_placement());
    ASSERT_EQ(m.normals.size(), 12u);
    for (int v4 = 0; v4 < 4; v4++) {
        const float *nv = &m.normals[3 * v4];
        const double length = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
        EXPECT_TRUE(length == 0 || std::fabs(length - 1) < 1e-6) << "vertex " << v4 << " length " << length;
    }
    const mesh plain = BuildPlacedMesh(kg, keys, {0, 1, 2}, g, vertex_placement{true, false});
    EXPECT_TRUE(plain.normals.empty());
    EXPECT_EQ(plain.positions[0], 0.5f);  // key 1: the midpoint of voxels 0 and 1
}
