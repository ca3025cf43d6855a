// The full surface's side of a simplification's bound: distances shown over whole triangles
// against brute force, a stray that measuring the vertices misses, and the vertices put back.
#include "mesh/mesh.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "mesh/point.h"
#include "gtest/gtest.h"

namespace {

// The largest distance, over a dense grid of points of full triangle t, to the nearest of
// every triangle of `reduced`.
double DenseLargest(const mesh &full, long long t, const mesh_array<uint32_t> &reduced, int steps)
{
    const uint32_t *c = &full.indices[3 * t];
    const point a = VertexPoint(full, c[0]), b = VertexPoint(full, c[1]), d = VertexPoint(full, c[2]);
    double largest = 0;
    for (int i = 0; i <= steps; i++)
        for (int j = 0; i + j <= steps; j++) {
            const double u = (double)i / steps, v = (double)j / steps, w = 1 - u - v;
            const point q = {a.x * u + b.x * v + d.x * w, a.y * u + b.y * v + d.y * w, a.z * u + b.z * v + d.z * w};
            double nearest = std::numeric_limits<double>::infinity();
            for (size_t r = 0; r < reduced.size(); r += 3)
                nearest = std::min(nearest, DistanceSquared(q, VertexPoint(full, reduced[r]), VertexPoint(full, reduced[r + 1]),
                                                            VertexPoint(full, reduced[r + 2])));
            largest = std::max(largest, std::sqrt(nearest));
        }
    return largest;
}

// The reduced triangles' points: each removed vertex (one no reduced triangle uses) with the
// nearest reduced triangle.
void AssignPoints(const mesh &full, const mesh_array<uint32_t> &reduced, std::vector<uint32_t> &point_first,
                  std::vector<uint32_t> &points)
{
    const long long nv = full.VertexCount(), nt = (long long)reduced.size() / 3;
    std::vector<char> kept((size_t)nv, 0);
    for (uint32_t v : reduced)
        kept[v] = 1;
    std::vector<std::vector<uint32_t>> by((size_t)nt);
    for (long long v = 0; v < nv; v++) {
        if (kept[v])
            continue;
        double best = std::numeric_limits<double>::infinity();
        long long at = 0;
        for (long long t = 0; t < nt; t++) {
            const double d = DistanceSquared(VertexPoint(full, (uint32_t)v), VertexPoint(full, reduced[3 * t]),
                                             VertexPoint(full, reduced[3 * t + 1]), VertexPoint(full, reduced[3 * t + 2]));
            if (d < best)
                best = d, at = t;
        }
        by[at].push_back((uint32_t)v);
    }
    point_first.assign(1, 0);
    points.clear();
    for (const auto &p : by) {
        points.insert(points.end(), p.begin(), p.end());
        point_first.push_back((uint32_t)points.size());
    }
}

full_side_bound Show(const mesh &full, mesh_array<uint32_t> &reduced, double bound, int depth, int rounds)
{
    vertex_triangles around;
    ListVertexTriangles(full.indices.data(), (size_t)full.TriangleCount(), (size_t)full.VertexCount(), around);
    const bucketed_surface surface = BucketSurface(full, 4 * bound + 1);
    std::vector<uint32_t> point_first, points;
    AssignPoints(full, reduced, point_first, points);
    return BoundFullSide(full, around, surface, reduced, point_first, points, bound, depth, rounds);
}

// A bumpy height field over n x n unit squares, and every step-th row and column of its
// vertices triangulated coarsely: a reduced surface over the full one's vertices.
void BumpyField(int n, int step, double height, unsigned seed, mesh &full, mesh_array<uint32_t> &reduced)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> bump(-height, height);
    full = mesh();
    for (int y = 0; y <= n; y++)
        for (int x = 0; x <= n; x++)
            full.positions.insert(full.positions.end(), {(float)x, (float)y, (float)bump(random)});
    auto at = [&](int x, int y) { return (uint32_t)(y * (n + 1) + x); };
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            full.indices.insert(full.indices.end(), {at(x, y), at(x + 1, y), at(x + 1, y + 1), at(x, y), at(x + 1, y + 1),
                                                     at(x, y + 1)});
    reduced.clear();
    for (int y = 0; y < n; y += step)
        for (int x = 0; x < n; x += step)
            reduced.insert(reduced.end(), {at(x, y), at(x + step, y), at(x + step, y + step), at(x, y),
                                           at(x + step, y + step), at(x, y + step)});
}

// Every distance shown is at least the largest a dense grid of points finds, at bounds from
// one that shows almost nothing to one that shows everything.
TEST(BoundFullSide, ShownDistancesHoldAgainstEveryReducedTriangle)
{
    struct {
        const char *why;
        int step;
        double height, bound;
        unsigned seed;
    } cases[] = {
        {"gentle bumps, a bound every triangle is shown within", 2, 0.1, 0.5, 1},
        {"steep bumps, a bound some are past", 2, 0.6, 0.5, 2},
        {"steep bumps under large reduced triangles", 4, 0.5, 0.7, 3},
        {"a bound under the bumps: few shown", 2, 0.5, 0.1, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        mesh full;
        mesh_array<uint32_t> reduced;
        BumpyField(8, c.step, c.height, c.seed, full, reduced);
        const full_side_bound b = Show(full, reduced, c.bound, 3, 0);
        ASSERT_EQ((long long)b.shown.size(), full.TriangleCount());
        EXPECT_EQ(b.inserted, 0);
        long long shown = 0;
        for (long long t = 0; t < full.TriangleCount(); t++) {
            if (std::isinf(b.shown[t]))
                continue;
            shown++;
            EXPECT_LE(b.shown[t], c.bound);
            EXPECT_LE(DenseLargest(full, t, reduced, 24), b.shown[t]) << "triangle " << t;
        }
        EXPECT_EQ(b.unshown, full.TriangleCount() - shown);
        if (c.height < 0.2)
            EXPECT_EQ(shown, full.TriangleCount());
        else
            EXPECT_GT(b.unshown, 0);
    }
}

// A full triangle across a sharp valley of the reduced surface: its corners lie on the
// valley's sides, so measuring the full surface's vertices finds nothing past the bound, but
// its middle hangs over the valley, 0.35 from either side. Not shown within 0.25; shown
// within 0.4, no nearer than its middle is.
TEST(BoundFullSide, StrayBetweenItsCornersIsNotShown)
{
    mesh full;
    // The valley: two sides meeting at x = 0 at 45 degrees, from y = -1 to 2, z = |x|.
    const float valley[6][3] = {{-1, -1, 1}, {-1, 2, 1}, {0, -1, 0}, {0, 2, 0}, {1, -1, 1}, {1, 2, 1}};
    for (const auto &p : valley)
        full.positions.insert(full.positions.end(), {p[0], p[1], p[2]});
    // The full triangle's corners on the sides, at height 0.5.
    const float corners[3][3] = {{-0.5f, 0, 0.5f}, {0.5f, 0, 0.5f}, {0, 1, 0.5f}};
    for (const auto &p : corners)
        full.positions.insert(full.positions.end(), {p[0], p[1], p[2]});
    full.indices = {6, 7, 8};
    const mesh_array<uint32_t> sides = {0, 2, 3, 0, 3, 1, 2, 4, 5, 2, 5, 3};
    // The corner at x = 0 lies on the valley's floor, at 0.5 below: moved onto the sides instead.
    full.positions[3 * 8 + 0] = -0.25f, full.positions[3 * 8 + 2] = 0.25f;
    const std::vector<float> vertices = MeasureDistances(&full.positions[3 * 6], 3, [&] {
        mesh m = full;
        m.indices = sides;
        return m;
    }(), 4);
    for (float d : vertices)
        EXPECT_LE(d, 1e-6);
    mesh_array<uint32_t> reduced = sides;
    const full_side_bound tight = Show(full, reduced, 0.25, 3, 0);
    EXPECT_TRUE(std::isinf(tight.shown[0]));
    EXPECT_EQ(tight.unshown, 1);
    reduced = sides;
    const full_side_bound loose = Show(full, reduced, 0.4, 4, 0);
    const double middle = DenseLargest(full, 0, sides, 40);
    EXPECT_GT(middle, 0.25);
    EXPECT_GE(loose.shown[0], middle);
    EXPECT_LE(loose.shown[0], 0.4);
}

// Putting removed vertices back leaves a whole surface over the full one's vertices, every
// full triangle it reports shown truly within the bound of it, and fewer not shown.
TEST(BoundFullSide, VerticesPutBackKeepTheSurfaceWhole)
{
    mesh full;
    mesh_array<uint32_t> reduced;
    BumpyField(12, 4, 0.45, 7, full, reduced);
    mesh_array<uint32_t> before = reduced;
    const full_side_bound none = Show(full, before, 0.4, 3, 0);
    ASSERT_GT(none.unshown, 0);
    const full_side_bound b = Show(full, reduced, 0.4, 3, 4);
    EXPECT_GT(b.inserted, 0);
    EXPECT_LT(b.unshown, none.unshown);
    EXPECT_GT((long long)reduced.size(), (long long)before.size());
    mesh m;
    m.positions = full.positions;
    m.indices = reduced;
    DropUnusedVertices(m);
    const mesh_measures after = MeasureMesh(m);
    EXPECT_EQ(after.pieces, 1);
    EXPECT_EQ(after.nonmanifold_edges, 0);
    EXPECT_EQ(after.boundary_edges, 4 * 3);  // the coarse border: its vertices put back on no edge of it
    for (long long t = 0; t < full.TriangleCount(); t++) {
        if (!std::isinf(b.shown[t])) {
            EXPECT_LE(DenseLargest(full, t, reduced, 12), b.shown[t]) << "triangle " << t;
        }
    }
}

} // namespace
