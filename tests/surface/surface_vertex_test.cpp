// Surface vertices on the isosurface: the edge a key names, the interpolated place and the
// gradient normal.
#include "surface/surface_vertex.h"

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "surface/marching_tetrahedra.h"
#include "test_support.h"

namespace {

vertex_grid GridOf(const std::vector<unsigned char> &v, long long nx, long long ny, long long nz, unsigned char iso,
                   float sx = 1, float sy = 1, float sz = 1)
{
    return {v.data(), nx, ny, nz, 1, nx, nx * ny, 0, iso, {sx, sy, sz}, 0};
}

} // namespace

// The key of an edge names its ends only if every edge the triangulation cuts rises (or
// falls) on all the axes it crosses at once; then the vertex of every triangle corner, from
// its key alone, is the interpolation along the corner's own edge.
TEST(PlaceSurfaceVertex, KeyGivesTheCornersOwnEdge)
{
    for (unsigned mask = 0; mask < 256; mask++) {
        unsigned char edges[36][2];
        const int n = CellCaseEdges(mask, edges);
        for (int c = 0; c < 3 * n; c++) {
            const int a = edges[c][0], b = edges[c][1];
            const bool a_low = (a & ~b) == 0, b_low = (b & ~a) == 0;  // bits of one within the other's
            EXPECT_TRUE(a_low || b_low) << "mask " << mask << " edge " << a << "-" << b;
        }
    }
    std::mt19937 random(7);
    const int n = 5;
    std::vector<unsigned char> v(n * n * n);
    for (auto &x : v)
        x = (unsigned char)(random() % 256);
    const unsigned char iso = 120;
    const float size[3] = {1.5f, -0.75f, 2};
    const vertex_grid g = GridOf(v, n, n, n, iso, size[0], size[1], size[2]);
    for (int x = 0; x + 1 < n; x++)
        for (int y = 0; y + 1 < n; y++)
            for (int z = 0; z + 1 < n; z++) {
                unsigned mask = 0;
                int value[8];
                for (int c = 0; c < 8; c++) {
                    value[c] = v[(x + (c & 1)) + n * (y + (c >> 1 & 1)) + n * n * (z + (c >> 2))];
                    mask |= (value[c] <= iso ? 1u : 0u) << c;
                }
                unsigned char edges[36][2];
                const int count = CellCaseEdges(mask, edges);
                for (int k = 0; k < 3 * count; k++) {
                    int a = edges[k][0], b = edges[k][1];
                    if (value[a] > iso)
                        std::swap(a, b);
                    const double t = (iso + 0.5 - value[a]) / (value[b] - value[a]);
                    long long h[3];
                    double expected[3];
                    const long long cell[3] = {x, y, z};
                    for (int axis = 0; axis < 3; axis++) {
                        const int ba = a >> axis & 1, bb = b >> axis & 1;
                        h[axis] = 2 * cell[axis] + ba + bb;
                        expected[axis] = (cell[axis] + ba + t * (bb - ba)) * size[axis];
                    }
                    float p[3], normal[3];
                    PlaceSurfaceVertex(g, h, p, normal);
                    for (int axis = 0; axis < 3; axis++)
                        ASSERT_FLOAT_EQ(p[axis], (float)expected[axis])
                            << "cell " << x << "," << y << "," << z << " edge " << a << "-" << b;
                }
            }
}

// A linear field of whole values has an exact gradient, central and one-sided alike, and
// its isosurface at isovalue + 0.5 is a plane the interpolation finds exactly.
TEST(PlaceSurfaceVertex, LinearFieldGivesItsPlaneAndNormal)
{
    struct Case {
        const char *why;
        float size[3];
        long long h[3];
    };
    const Case cases[] = {
        {"unit voxels, inside", {1, 1, 1}, {5, 4, 4}},
        {"unit voxels, on the low x face", {1, 1, 1}, {0, 3, 4}},
        {"unit voxels, body diagonal at the high corner", {1, 1, 1}, {7, 3, 5}},
        {"unequal voxels", {2, 0.5f, 1.25f}, {5, 4, 4}},
        {"one voxel size mirrored", {-1, 1, 1}, {5, 4, 4}},
        {"two voxel sizes mirrored, a face diagonal", {1, -2, -0.5f}, {3, 5, 4}},
    };
    const int n = 5;
    std::vector<unsigned char> v(n * n * n);
    const int gx = 10, gy = 20, gz = 5;  // per voxel
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                v[x + n * y + n * n * z] = (unsigned char)(gx * x + gy * y + gz * z);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The isovalue that the vertex's edge straddles.
        long long lo[3], hi[3];
        for (int a = 0; a < 3; a++)
            lo[a] = c.h[a] / 2, hi[a] = c.h[a] - c.h[a] / 2;
        const int va = gx * lo[0] + gy * lo[1] + gz * lo[2], vb = gx * hi[0] + gy * hi[1] + gz * hi[2];
        ASSERT_LT(va, vb);
        const unsigned char iso = (unsigned char)((va + vb) / 2);
        float p[3], normal[3];
        ASSERT_TRUE(PlaceSurfaceVertex(GridOf(v, n, n, n, iso, c.size[0], c.size[1], c.size[2]), c.h, p, normal));
        const double field = gx * p[0] / c.size[0] + gy * p[1] / c.size[1] + gz * p[2] / c.size[2];
        EXPECT_NEAR(field, iso + 0.5, 1e-4);
        double want[3] = {-gx / c.size[0], -gy / c.size[1], -gz / c.size[2]};
        const double length = std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]);
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(normal[a], want[a] / length, 1e-6) << "axis " << a;
    }
}

// Outside the grid a voxel is 0: a cap vertex lies between the face voxel and the layer
// beyond it, and its normal points out of the grid. A voxel size of 0 or not finite, or a
// gradient that vanishes, leaves the normal to the caller.
TEST(PlaceSurfaceVertex, CapLayerAndMissingNormals)
{
    const std::vector<unsigned char> v(2 * 2 * 2, 200);
    float p[3], normal[3];
    const long long below_x0[3] = {-1, 2, 2};  // voxel -1 (0) to voxel 0 (200) at x
    ASSERT_TRUE(PlaceSurfaceVertex(GridOf(v, 2, 2, 2, 100), below_x0, p, normal));
    EXPECT_FLOAT_EQ(p[0], -1 + 100.5f / 200);
    EXPECT_FLOAT_EQ(normal[0], -1);
    const long long above_z1[3] = {2, 2, 3};  // voxel 1 (200) to voxel 2 (0) at z
    ASSERT_TRUE(PlaceSurfaceVertex(GridOf(v, 2, 2, 2, 100), above_z1, p, normal));
    EXPECT_FLOAT_EQ(p[2], 1 + (200 - 100.5f) / 200);
    EXPECT_FLOAT_EQ(normal[2], 1);

    EXPECT_FALSE(PlaceSurfaceVertex(GridOf(v, 2, 2, 2, 100, 1, 0, 1), below_x0, p, normal));
    EXPECT_FALSE(PlaceSurfaceVertex(GridOf(v, 2, 2, 2, 100, 1, 1, INFINITY), below_x0, p, normal));
    EXPECT_FALSE(PlaceSurfaceVertex(GridOf(v, 2, 2, 2, 100, NAN, 1, 1), below_x0, p, normal));
    EXPECT_EQ(normal[0], 0);
    // A ridge 0 200 0: the one-sided difference at the face voxel carries the normal where
    // the central one at the crest vanishes; two crests side by side leave none at all.
    const std::vector<unsigned char> ridge = {0, 200, 0};
    const long long h[3] = {1, 0, 0};  // voxel 0 (0) to voxel 1 (200): ends' gradients 200 and 0
    ASSERT_TRUE(PlaceSurfaceVertex(GridOf(ridge, 3, 1, 1, 100), h, p, normal));
    EXPECT_FLOAT_EQ(normal[0], -1);
    const std::vector<unsigned char> flat = {0, 200, 0, 200, 0};
    const long long mid[3] = {3, 0, 0};  // voxels 1 and 2: central differences 0 at both
    EXPECT_FALSE(PlaceSurfaceVertex(GridOf(flat, 5, 1, 1, 100), mid, p, normal));
}
