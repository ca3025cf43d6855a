// Smoothing a label volume's interfaces: what it may move, how far, and what it must keep.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "base/parallel.h"
#include "export/surface_export.h"
#include "mesh/labels.h"
#include "mesh_fixtures.h"
#include "test_support.h"

namespace {

// The closed surface of the voxels for which `inside` holds, as the interface between label
// 1 (inside) and the background 0, with the grid's faces capped: each triangle's normal
// faces the background.
template <class F>
label_interfaces TwoLabelInterfaces(int n, const float size[3], F inside, std::vector<unsigned char> &voxels)
{
    voxels.assign((size_t)n * n * n, 0);
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                voxels[((size_t)z * n + y) * n + x] = inside(x, y, z) ? 1 : 0;
    const surface_grid g = {voxels.data(), n, n, n, 1, n, (long long)n * n, 0, CAP_ALL};
    const mesh m = ExtractMesh(g, size, vertex_placement{true, false});
    label_interfaces s;
    s.positions.assign(m.positions.begin(), m.positions.end());
    s.indices.assign(m.indices.begin(), m.indices.end());
    s.front.assign(m.indices.size() / 3, 0);
    s.back.assign(m.indices.size() / 3, 1);
    s.labels_met.assign(m.positions.size() / 3, 2);
    return s;
}

double TriangleNormalDot(const mesh_array<float> &a, const mesh_array<float> &b, const uint32_t *t)
{
    double n[2][3];
    const mesh_array<float> *p[2] = {&a, &b};
    for (int k = 0; k < 2; k++) {
        double e1[3], e2[3];
        for (int c = 0; c < 3; c++) {
            e1[c] = (*p[k])[3 * t[1] + c] - (*p[k])[3 * t[0] + c];
            e2[c] = (*p[k])[3 * t[2] + c] - (*p[k])[3 * t[0] + c];
        }
        n[k][0] = e1[1] * e2[2] - e1[2] * e2[1];
        n[k][1] = e1[2] * e2[0] - e1[0] * e2[2];
        n[k][2] = e1[0] * e2[1] - e1[1] * e2[0];
    }
    return n[0][0] * n[1][0] + n[0][1] * n[1][1] + n[0][2] * n[1][2];
}

// The interfaces of six labels in wavy bands over a 30^3 grid: many blocks of vertices and
// many runs of triangles.
label_interfaces WavyLabelInterfaces(const float size[3])
{
    const int n = 30;
    std::vector<unsigned char> labels((size_t)n * n * n);
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                labels[((size_t)z * n + y) * n + x] =
                    (unsigned char)((int)(3 + 2.5 * std::sin(x * 0.4) + 2.5 * std::sin(y * 0.3 + z * 0.2)) % 6);
    return ExtractLabelInterfaces(labels.data(), n, n, n, size);
}

}  // namespace

// On shapes whose staircase smoothing pulls hard (a ball, thin plates, a lone voxel, a
// ball against the capped border, anisotropic voxels), every vertex stays within half a voxel
// of its start on each axis, no triangle turns over, and every voxel's grid point keeps its side.
TEST(SmoothLabelInterfaces, KeepsVerticesNearAndGridPointsOnTheirSide)
{
    struct shape_case {
        const char *why;
        int n;
        float size[3];
        bool (*inside)(int, int, int);
    };
    static const shape_case cases[] = {
        {"a ball", 12, {1, 1, 1}, [](int x, int y, int z) { return (x - 5.5) * (x - 5.5) + (y - 5.5) * (y - 5.5) + (z - 5.2) * (z - 5.2) < 16; }},
        {"a ball on anisotropic voxels", 12, {0.5f, 1, 2.5f}, [](int x, int y, int z) { return (x - 5.5) * (x - 5.5) + (y - 5.5) * (y - 5.5) + (z - 5.2) * (z - 5.2) < 16; }},
        {"a lone voxel", 5, {1, 1, 1}, [](int x, int y, int z) { return x == 2 && y == 2 && z == 2; }},
        {"a slanted plate one voxel thick", 10, {1, 1, 1}, [](int x, int y, int z) { return x + y - 2 * z == 3; }},
        {"a ball cut by the capped border", 10, {1, 1, 1}, [](int x, int y, int z) { return x * x + (y - 4) * (y - 4) + (z - 4) * (z - 4) < 20; }},
        {"a checkerboard of voxels", 6, {1, 1, 1}, [](int x, int y, int z) { return (x + y + z) % 2 == 0; }},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> voxels;
        label_interfaces s = TwoLabelInterfaces(c.n, c.size, c.inside, voxels);
        const mesh_array<float> start = s.positions;
        SmoothLabelInterfaces(s, c.size, label_smoothing_iterations);
        ASSERT_EQ(s.positions.size(), start.size());
        bool moved = false;
        for (size_t i = 0; i < start.size(); i++) {
            ASSERT_LT(std::fabs(s.positions[i] - start[i]), 0.5f * c.size[i % 3]) << "coordinate " << i;
            moved |= s.positions[i] != start[i];
        }
        EXPECT_TRUE(moved);
        for (size_t t = 0; t < s.indices.size(); t += 3)
            ASSERT_GT(TriangleNormalDot(start, s.positions, &s.indices[t]), 0) << "triangle " << t / 3;
        for (int z = 0; z < c.n; z++)
            for (int y = 0; y < c.n; y++)
                for (int x = 0; x < c.n; x++) {
                    const double p[3] = {x * c.size[0], y * c.size[1], z * c.size[2]};
                    const double w = WindingNumber(s.positions, s.indices, p);
                    ASSERT_NEAR(w, voxels[((size_t)z * c.n + y) * c.n + x], 1e-6) << x << " " << y << " " << z;
                }
    }
}

// Smoothing takes the ball's staircase most of the way to the sphere it samples.
TEST(SmoothLabelInterfaces, BringsABallsStaircaseNearItsSphere)
{
    const int n = 24;
    const double centre = 11.3, radius = 8;
    const float size[3] = {1, 1, 1};
    std::vector<unsigned char> voxels;
    label_interfaces s = TwoLabelInterfaces(n, size, [&](int x, int y, int z) {
        return (x - centre) * (x - centre) + (y - centre) * (y - centre) + (z - centre) * (z - centre) < radius * radius;
    }, voxels);
    auto mean_distance = [&]() {
        double sum = 0;
        const size_t nv = s.positions.size() / 3;
        for (size_t v = 0; v < nv; v++) {
            double r2 = 0;
            for (int a = 0; a < 3; a++)
                r2 += (s.positions[3 * v + a] - centre) * (s.positions[3 * v + a] - centre);
            sum += std::fabs(std::sqrt(r2) - radius);
        }
        return sum / (double)nv;
    };
    const double before = mean_distance();
    SmoothLabelInterfaces(s, size, label_smoothing_iterations);
    const double after = mean_distance();
    EXPECT_LT(after, before / 2) << "before " << before << ", after " << after;
}

// Three interfaces meeting along a straight junction line: the line's vertices stay on it
// however the interfaces around them pull; a vertex where four labels meet, and the line's
// ends, stay where they are; no iterations leave everything alone.
TEST(SmoothLabelInterfaces, HoldsJunctionsToTheirLines)
{
    label_interfaces s;
    const int length = 8;
    // Voxels of 10 units, the line along x through the middle of a row of cells: no grid point
    // is near enough to hold anything back.
    const float size[3] = {10, 10, 10}, centre = 5;
    // The line, then three strips of rough outer vertices around it, at 0, 90 and 200 degrees.
    for (int i = 0; i <= length; i++)
        s.positions.insert(s.positions.end(), {centre + i + 0.3f * (i % 2), centre, centre});
    const double angles[3] = {0, M_PI / 2, 200 * M_PI / 180};
    const uint8_t pair[3][2] = {{1, 2}, {2, 3}, {3, 1}};
    for (int k = 0; k < 3; k++) {
        const uint32_t outer = (uint32_t)s.positions.size() / 3;
        for (int i = 0; i <= length; i++) {
            const float r = 1.0f + 0.4f * ((i * 7 + k) % 3);
            s.positions.insert(s.positions.end(), {centre + i, centre + r * (float)std::cos(angles[k]),
                                                   centre + r * (float)std::sin(angles[k])});
        }
        for (uint32_t i = 0; i < (uint32_t)length; i++) {
            s.indices.insert(s.indices.end(), {i, i + 1, outer + i, i + 1, outer + i + 1, outer + i});
            for (int t = 0; t < 2; t++)
                s.front.push_back(pair[k][0]), s.back.push_back(pair[k][1]);
        }
    }
    s.labels_met.assign(s.positions.size() / 3, 2);
    for (int i = 0; i <= length; i++)
        s.labels_met[i] = 3;
    s.labels_met[4] = 4;
    label_interfaces untouched = s;
    SmoothLabelInterfaces(untouched, size, 0);
    EXPECT_EQ(untouched.positions, s.positions);

    const mesh_array<float> start = s.positions;
    SmoothLabelInterfaces(s, size, label_smoothing_iterations);
    for (int i = 0; i <= length; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.positions[3 * i + 1], centre);
        EXPECT_EQ(s.positions[3 * i + 2], centre);
    }
    for (int i : {0, 4, length})
        for (int a = 0; a < 3; a++)
            EXPECT_EQ(s.positions[3 * i + a], start[3 * i + a]) << "vertex " << i;
    EXPECT_NE(s.positions[3 * 1], start[3 * 1]) << "the line's own vertices are smoothed along it";
}

// Labels in blobs with three- and four-label junctions everywhere, on anisotropic voxels:
// after smoothing, every voxel's grid point is inside its own label's closed mesh and outside
// every other; the points where four labels meet have not moved, and every move is under half
// a voxel on each axis.
TEST(SmoothLabelInterfaces, KeepsEveryVoxelInsideItsOwnLabel)
{
    const int n = 9;
    const float size[3] = {1, 0.8f, 1.7f};
    std::vector<unsigned char> labels((size_t)n * n * n);
    unsigned seed = 7;
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                // Four labels in slanted slabs and a ball, with a scatter of specks.
                seed = seed * 1103515245u + 12345u;
                int label = 1 + (x + 2 * y + 3 * z) / 9 % 3;
                if ((x - 4) * (x - 4) + (y - 4) * (y - 4) + (z - 4) * (z - 4) < 7)
                    label = 4;
                if ((seed >> 16) % 11 == 0)
                    label = (seed >> 20) % 5;
                labels[((size_t)z * n + y) * n + x] = (unsigned char)label;
            }
    label_interfaces s = ExtractLabelInterfaces(labels.data(), n, n, n, size);
    const mesh_array<float> start = s.positions;
    SmoothLabelInterfaces(s, size, label_smoothing_iterations);
    for (size_t i = 0; i < start.size(); i++)
        ASSERT_LT(std::fabs(s.positions[i] - start[i]), 0.5f * size[i % 3]) << "coordinate " << i;
    for (long long v = 0; v < s.VertexCount(); v++) {
        if (s.labels_met[v] != 4)
            continue;
        for (int a = 0; a < 3; a++)
            ASSERT_EQ(s.positions[3 * v + a], start[3 * v + a]) << "vertex " << v;
    }
    bool wanted[256] = {};
    for (int l = 1; l <= 4; l++)
        wanted[l] = true;
    std::vector<mesh> meshes;
    CutLabelMeshes(s, wanted, meshes);
    for (int l = 1; l <= 4; l++) {
        SCOPED_TRACE(l);
        ASSERT_FALSE(meshes[l].indices.empty());
        for (int z = 0; z < n; z++)
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    const double p[3] = {x * size[0], y * size[1], z * size[2]};
                    const double w = WindingNumber(meshes[l].positions, meshes[l].indices, p);
                    ASSERT_NEAR(w, labels[((size_t)z * n + y) * n + x] == l, 1e-6) << x << " " << y << " " << z;
                }
    }
}

// The neighbour averages add in one order whatever the threads: the same floats on one thread,
// on three and on every core, over many blocks of vertices.
TEST(SmoothLabelInterfaces, SameOnEveryThreadCount)
{
    const float size[3] = {1, 1, 1};
    const label_interfaces full = WavyLabelInterfaces(size);
    ASSERT_GT(full.VertexCount(), 40000);
    const kept_fill_threads kept;
    mesh_array<float> first;
    for (int threads : {1, 3, 0}) {
        SCOPED_TRACE(threads);
        fill_threads = threads;
        label_interfaces s = full;
        SmoothLabelInterfaces(s, size, label_smoothing_iterations);
        if (first.empty())
            first = s.positions;
        else
            EXPECT_TRUE(s.positions == first);
    }
}

// The vertices numbered in any order (here scattered, so that no run of triangles uses a short
// span of them): each vertex moves exactly as it does in the interfaces' own numbering.
TEST(SmoothLabelInterfaces, SameWhateverTheVertexNumbering)
{
    const float size[3] = {1, 1, 1};
    label_interfaces own = WavyLabelInterfaces(size);
    ASSERT_GT(own.TriangleCount(), 200000) << "too few triangles for many runs of them";
    const size_t nv = (size_t)own.VertexCount();
    // Vertex v becomes place[v]: a stride prime to the count scatters them.
    std::vector<uint32_t> place(nv);
    size_t stride = 7919;
    while (std::gcd(stride, nv) != 1)
        stride += 2;
    for (size_t v = 0; v < nv; v++)
        place[v] = (uint32_t)(v * stride % nv);
    label_interfaces scattered = own;
    for (size_t v = 0; v < nv; v++) {
        std::copy_n(&own.positions[3 * v], 3, &scattered.positions[3 * (size_t)place[v]]);
        scattered.labels_met[place[v]] = own.labels_met[v];
        std::copy_n(&own.labels[4 * v], 4, &scattered.labels[4 * (size_t)place[v]]);
    }
    for (uint32_t &c : scattered.indices)
        c = place[c];
    SmoothLabelInterfaces(own, size, label_smoothing_iterations);
    SmoothLabelInterfaces(scattered, size, label_smoothing_iterations);
    for (size_t v = 0; v < nv; v++)
        for (int a = 0; a < 3; a++)
            ASSERT_EQ(scattered.positions[3 * (size_t)place[v] + a], own.positions[3 * v + a]) << "vertex " << v;
}
