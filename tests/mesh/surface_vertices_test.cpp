// Placing welded vertices: the normals of the triangles around a vertex's edge where the
// gradient gives none, and a grid whose voxel size leaves every vertex to them.
#include "mesh/surface_vertices.h"

#include <cmath>
#include <random>
#include <vector>

#include "export/surface_export.h"
#include "gtest/gtest.h"

// Vertex 0 of each case is shared by every triangle; the normal it takes from them.
TEST(MeanFaceNormal, MeanOfTheFacesOrTheFirstFace)
{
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
        std::vector<vec3> faces;
        const float *p = c.positions.data();
        for (size_t t = 0; t < c.indices.size(); t += 3) {
            vec3 q[3];
            for (int k = 0; k < 3; k++)
                q[k] = v3_create(p[3 * c.indices[t + k]], p[3 * c.indices[t + k] + 1], p[3 * c.indices[t + k] + 2]);
            faces.push_back(FaceNormal(q[0], q[1], q[2]));
        }
        float normal[3];
        MeanFaceNormal(faces.data(), (int)faces.size(), normal);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(normal[a], c.expected[a], 1e-6) << "axis " << a;
    }
}

// Where the gradient vanishes, a vertex's normal comes from the triangles around its edge,
// made again from the voxels: they must be the mesh's own triangles at that vertex, wound as
// the mesh winds them, in the cap's layer and with mirrored voxels too. Voxels of 0 and 200
// give many such vertices: a voxel between two alike has a central difference of 0, and in
// a checkerboard every voxel off the grid's faces has.
TEST(BuildPlacedMesh, AVertexWithoutGradientTakesItsTrianglesMean)
{
    const long long nx = 7, ny = 6, nz = 8;
    std::mt19937 random(11);
    std::vector<unsigned char> v(nx * ny * nz);
    for (long long i = 0; i < nx * ny * nz; i++)  // a checkerboard in the low half of x, noise in the rest
        v[i] = (i % nx < nx / 2 ? (i % nx + i / nx % ny + i / (nx * ny)) % 2 : random() % 2) ? 200 : 0;
    struct Case {
        const char *why;
        float size[3];  // exact halves and doubles, so that keys come back from the positions
        unsigned cap;
        bool midpoints;
    } cases[] = {
        {"on the surface", {1, 1, 1}, 0, false},
        {"capped: the cap layer's cells too", {1, 1, 1}, CAP_ALL, false},
        {"mirrored along y, unequal", {1, -1, 2}, 0, false},
        {"mirrored and capped at the midpoints", {-0.5f, 1, 1}, CAP_ALL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const surface_grid sg = {v.data(), nx, ny, nz, 1, nx, nx * ny, 100, c.cap};
        const mesh m = ExtractMesh(sg, c.size, vertex_placement{c.midpoints, true});
        const vertex_grid g = {v.data(), nx, ny, nz, 1, nx, nx * ny, 0, 100, {c.size[0], c.size[1], c.size[2]}, c.cap};
        // Each vertex's triangles' face normals, in the mesh's triangle order.
        std::vector<std::vector<vec3>> faces(m.VertexCount());
        const float *p = m.positions.data();
        for (size_t t = 0; t < m.indices.size(); t += 3) {
            vec3 q[3];
            for (int k = 0; k < 3; k++)
                q[k] = v3_create(p[3 * m.indices[t + k]], p[3 * m.indices[t + k] + 1], p[3 * m.indices[t + k] + 2]);
            for (int k = 0; k < 3; k++)
                faces[m.indices[t + k]].push_back(FaceNormal(q[0], q[1], q[2]));
        }
        int without_gradient = 0;
        for (long long u = 0; u < m.VertexCount(); u++) {
            long long h[3];  // the key: twice the voxel coordinate, or the sum of its edge's ends
            for (int a = 0; a < 3; a++) {
                const double q = p[3 * u + a] / c.size[a];
                h[a] = q == std::floor(q) ? (long long)(2 * q) : (long long)std::floor(q) + (long long)std::ceil(q);
            }
            float position[3], normal[3];
            if (PlaceSurfaceVertex(g, h, position, normal))
                continue;
            without_gradient++;
            MeanFaceNormal(faces[u].data(), (int)faces[u].size(), normal);
            for (int a = 0; a < 3; a++)
                EXPECT_NEAR(m.normals[3 * u + a], normal[a], 1e-6) << "vertex " << u << " axis " << a;
        }
        EXPECT_GT(without_gradient, 20);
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
    const vertex_grid g = {v.data(), n, n, n, 1, n, n * n, 0, 100, {1, 0, 1}, 0};
    // The keys of the edges around voxel (1, 1, 1), three of them a triangle.
    const mesh_array<uint64_t> keys = {PackKey(kg, 1, 2, 2), PackKey(kg, 2, 1, 2), PackKey(kg, 2, 2, 1),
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

// Placed in a scanner's frame, a vertex is moved from its exact place on the edge and rounded
// once: not the float in grid coordinates moved and rounded again, which differs from it. The
// normals turn with the frame and a mirroring frame reverses the winding.
TEST(BuildPlacedMesh, InAFrameEachPositionIsRoundedOnce)
{
    const long long n = 6;
    std::mt19937 random(3);
    std::vector<unsigned char> v(n * n * n);
    for (unsigned char &x : v)
        x = (unsigned char)(random() % 256);
    const float size[3] = {1, 1, 1};
    const surface_grid sg = {v.data(), n, n, n, 1, n, n * n, 120, 0};
    // A turn about z that mirrors x, and an origin far enough out that a second rounding shows.
    const double origin[3] = {-1000.1, 250.3, 77.7};
    const double matrix[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    const mesh grid = ExtractMesh(sg, size, vertex_placement());
    vertex_placement how;
    how.origin = origin, how.matrix = matrix;
    const mesh moved = ExtractMesh(sg, size, how);
    ASSERT_EQ(moved.VertexCount(), grid.VertexCount());
    ASSERT_GT(grid.VertexCount(), 100);
    int rounded_twice_differs = 0;
    for (long long u = 0; u < grid.VertexCount(); u++) {
        double exact[3];  // the vertex's place on its edge, from the voxel values
        long long lo[3], hi[3];
        for (int a = 0; a < 3; a++) {
            const double q = grid.positions[3 * u + a];
            lo[a] = (long long)std::floor(q), hi[a] = (long long)std::ceil(q);
        }
        const int va = v[lo[0] + n * (lo[1] + n * lo[2])], vb = v[hi[0] + n * (hi[1] + n * hi[2])];
        const bool lo_below = va <= 120;
        const double t = (120.5 - (lo_below ? va : vb)) / (double)((lo_below ? vb : va) - (lo_below ? va : vb));
        for (int a = 0; a < 3; a++)
            exact[a] = lo_below ? lo[a] + t * (hi[a] - lo[a]) : hi[a] + t * (lo[a] - hi[a]);
        for (int r = 0; r < 3; r++) {
            double once = origin[r], twice = origin[r];
            for (int c = 0; c < 3; c++)
                once += matrix[3 * r + c] * exact[c], twice += matrix[3 * r + c] * grid.positions[3 * u + c];
            EXPECT_EQ(moved.positions[3 * u + r], (float)once) << "vertex " << u << " axis " << r;
            rounded_twice_differs += (float)twice != (float)once;
            double turned = 0;
            for (int c = 0; c < 3; c++)
                turned += matrix[3 * r + c] * grid.normals[3 * u + c];
            EXPECT_NEAR(moved.normals[3 * u + r], turned, 1e-6);
        }
    }
    EXPECT_GT(rounded_twice_differs, 0);
    for (size_t t = 0; t < grid.indices.size(); t += 3) {
        EXPECT_EQ(moved.indices[t], grid.indices[t]);
        EXPECT_EQ(moved.indices[t + 1], grid.indices[t + 2]);
        EXPECT_EQ(moved.indices[t + 2], grid.indices[t + 1]);
    }
}
