// The smooth look: the fill's and the lighter surface's triangles face the side at or below
// the isovalue in world units, and their corners carry unit normals on that side.
#include "surface/smooth_surface.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "surface/arrays.h"
#include "surface/lighter_surface.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

// A ball falling from 250 at its centre, voxel (c, c, c) with c = 7.3, to 0.
std::vector<unsigned char> Ball(int n)
{
    std::vector<unsigned char> v((size_t)n * n * n);
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                const double r = std::sqrt((x - 7.3) * (x - 7.3) + (y - 7.3) * (y - 7.3) + (z - 7.3) * (z - 7.3));
                v[x + n * (y + (size_t)n * z)] = (unsigned char)std::lround(std::max(0.0, 250 - 30 * r));
            }
    return v;
}

// Counts the triangles of (vertices, normals) whose face, or any corner's normal, does not
// point away from the ball's centre in world units.
long long FacingInward(const float *v, const float *n, long long triangles, const float size[3])
{
    long long wrong = 0;
    for (long long t = 0; t < triangles; t++) {
        const float *p = v + 9 * t;
        double u[3], w[3], out[3];
        for (int a = 0; a < 3; a++) {
            u[a] = p[3 + a] - p[a], w[a] = p[6 + a] - p[a];
            out[a] = (p[a] + p[3 + a] + p[6 + a]) / 3 - 7.3 * size[a];
        }
        const double face[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        bool inward = face[0] * out[0] + face[1] * out[1] + face[2] * out[2] <= 0;
        for (int k = 0; k < 3; k++) {
            const float *c = n + 9 * t + 3 * k;
            inward = inward || c[0] * out[0] + c[1] * out[1] + c[2] * out[2] <= 0 ||
                     std::fabs(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) - 1) > 1e-5;
        }
        wrong += inward;
    }
    return wrong;
}

} // namespace

TEST(SmoothSurface, EveryTriangleFacesTheSideAtOrBelow)
{
    const float sizes[][3] = {{1, 1, 1}, {-1, 1, 1.5f}, {0.5f, -2, -1}};
    const int n = 16;
    for (const float *size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " " << size[1] << " " << size[2]);
        set_grid(n, n, n, Ball(n), size[0], size[1], size[2]);
        isovalue = 100;
        surface_look = LOOK_SMOOTH;
        ClearArrays();
        capture_stdout([] { FillArrayWithIsosurface(); });
        ASSERT_GT(num_vertices_in_array, 300);
        EXPECT_EQ(FacingInward(vertices, normals, num_vertices_in_array / 3, size), 0);
        lighter_surface l;
        BuildLighterSurface(l, LoadedGrid(isovalue), size, 2);
        ASSERT_GT(l.triangles, 30);
        const float coarse[3] = {size[0], size[1], size[2]};
        EXPECT_EQ(FacingInward(l.vertices.data(), l.normals.data(), l.triangles, coarse), 0);
        surface_look = LOOK_FLAT;
        // The flat look keeps the table's windings, some of which face inward.
        ClearArrays();
        capture_stdout([] { FillArrayWithIsosurface(); });
        EXPECT_GT(FacingInward(vertices, normals, num_vertices_in_array / 3, size), 0);
    }
    reset_grid();
}
