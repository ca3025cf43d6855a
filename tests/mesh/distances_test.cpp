// Distances to a surface: from points, and one surface's deviation from another, within and past the reach.
#include "mesh/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mesh_fixtures.h"
#include "gtest/gtest.h"

namespace {

TEST(MeasureDeviation, DistancesToAnotherSurface)
{
    const mesh full = square_grid(6, 0);
    struct Case {
        const char *why;
        mesh reduced;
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
        EXPECT_EQ(d.points, 4 * c.reduced.TriangleCount());
        EXPECT_EQ(d.within, (long long)(c.fraction_within * d.points));
        if (std::isinf(c.largest))
            EXPECT_TRUE(std::isinf(d.largest));
        else
            EXPECT_NEAR(d.largest, c.largest, 1e-6);
    }
    // A point beside the surface is measured to its edge, not to its plane.
    mesh beside = square_grid(1, 0);
    for (size_t i = 0; i < beside.positions.size(); i += 3)
        beside.positions[i] += 6.5f;  // x from 6.5 to 7.5, next to the grid's edge at x = 6
    deviation d = MeasureDeviation(beside, full, 10, 4);
    EXPECT_NEAR(d.largest, 1.5, 1e-6);  // the midpoint of the far edge, at x = 7.5
}

TEST(MeasureDistances, FromPointsToTheNearestPointOfTheSurface)
{
    const mesh full = square_grid(6, 0);  // x and y from 0 to 6 in the plane z = 0
    struct Case {
        const char *why;
        float point[3];
        double reach;
        double expected;
    } cases[] = {
        {"on the surface", {2.5f, 3.25f, 0}, 1, 0},
        {"above it", {2.5f, 3.25f, 0.75f}, 1, 0.75},
        {"below it: distances have no sign", {1, 1, -0.5f}, 1, 0.5},
        {"beside it, to the edge", {7.5f, 3, 0}, 4, 1.5},
        {"beside a corner, to the corner", {9, 10, 0}, 6, 5},
        {"past the reach: infinite", {3, 3, 2}, 1.5, INFINITY},
    };
    std::vector<float> points;
    for (const Case &c : cases)
        points.insert(points.end(), c.point, c.point + 3);
    const std::vector<float> d = MeasureDistances(points.data(), (long long)(points.size() / 3), full, 6);
    ASSERT_EQ(d.size(), points.size() / 3);
    for (size_t i = 0; i < d.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.why);
        const std::vector<float> alone = MeasureDistances(c.point, 1, full, c.reach);
        ASSERT_EQ(alone.size(), 1u);
        if (std::isinf(c.expected)) {
            EXPECT_TRUE(std::isinf(alone[0]));
        } else {
            EXPECT_NEAR(alone[0], c.expected, 1e-6);
            EXPECT_EQ(d[i], alone[0]);  // the same in a batch as alone
        }
    }
    EXPECT_TRUE(MeasureDistances(points.data(), 0, full, 1).empty());
    EXPECT_TRUE(MeasureDistances(points.data(), -3, full, 1).empty());
    // No surface at all: nothing is within any reach.
    const std::vector<float> none = MeasureDistances(points.data(), 1, mesh(), 10);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(std::isinf(none[0]));
}

// A reach or coordinates the cubes cannot be counted over still end, with the distances a
// reach as wide as the surface gives, or with none to trust (infinity or not a number),
// never by hanging in the bucketing.
TEST(MeasureDistances, EndsForAnyReachAndAnyCoordinates)
{
    const float points[] = {2.5f, 3.25f, 0.75f, 9, 10, 0};
    const std::vector<float> wide = MeasureDistances(points, 2, square_grid(6, 0), 100);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_NEAR(wide[0], 0.75, 1e-6);
    EXPECT_NEAR(wide[1], 5, 1e-6);
    struct {
        const char *why;
        double reach;
    } reaches[] = {
        {"a reach far past the surface's extent", 1e30},
        {"an infinite reach", INFINITY},
        {"the largest double", 1.7e308},
    };
    for (const auto &c : reaches) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(MeasureDistances(points, 2, square_grid(6, 0), c.reach), wide);
    }
    // A reach that is not a number resolves nothing.
    for (float d : MeasureDistances(points, 2, square_grid(6, 0), NAN))
        EXPECT_FALSE(d <= 0);
    struct {
        const char *why;
        float scale;  // the grid's coordinates times this
    } sizes[] = {
        {"coordinates near the largest float", 3e37f},
        {"infinite coordinates", INFINITY},
        {"coordinates that are not numbers", NAN},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.why);
        mesh m = square_grid(6, 0);
        for (float &v : m.positions)
            v = v == 0 ? 0 : v * c.scale;
        const std::vector<float> d = MeasureDistances(points, 2, m, 10);
        EXPECT_EQ(d.size(), 2u);
        const bucketed_surface b = BucketSurface(m, INFINITY);
        EXPECT_EQ(MeasureSampleDistances(m, b).size(), 4 * (size_t)m.TriangleCount());
    }
}

// Many unit triangles, which set the cubes' width, crossed by large slanted triangles that
// span many cubes, a long sliver whose normal cannot be trusted, two triangles with no area
// (three points on a line, two corners at one point) and one far off on its own.
mesh MixedSizes()
{
    mesh m = square_grid(12, 0);
    const float large[][9] = {
        {0, 0, -1.5f, 12, 1, 4.5f, 1.5f, 12, 2.5f},
        {1, 11, -3, 10.5f, 0.5f, 3.5f, 11.5f, 11.5f, -1},
        {6, -1, -4, 6.25f, 13, 4, 5.5f, 1.5f, 4.5f},              // nearly upright
        {0, 6, 0.5f, 12, 6.001f, 0.502f, 6, 6.0005f, 0.501f},     // a sliver
        {3, 3, 0.5f, 5, 5, 0.5f, 7, 7, 0.5f},                      // on a line
        {9, 2, 0.75f, 9, 2, 0.75f, 10, 4, 0.25f},                  // two corners at one point
        {20, 20, 20, 21, 20, 20, 20, 21, 20.5f},
    };
    for (const float *t : large) {
        const uint32_t v = (uint32_t)m.VertexCount();
        m.positions.insert(m.positions.end(), t, t + 9);
        m.indices.insert(m.indices.end(), {v, v + 1, v + 2});
    }
    return m;
}

mesh TriangleAlone(const mesh &m, long long t)
{
    mesh one;
    for (int k = 0; k < 3; k++) {
        const float *p = &m.positions[3 * (size_t)m.indices[3 * t + k]];
        one.positions.insert(one.positions.end(), p, p + 3);
    }
    one.indices = {0, 1, 2};
    return one;
}

// The nearest of every triangle measured alone, elementwise: what the bucketed search must
// give, bit for bit, whichever cubes it skips.
template <class F>
std::vector<float> NearestOfEach(const mesh &m, F measure)
{
    std::vector<float> nearest;
    for (long long t = 0; t < m.TriangleCount(); t++) {
        const std::vector<float> d = measure(TriangleAlone(m, t));
        if (nearest.empty())
            nearest.assign(d.size(), INFINITY);
        for (size_t i = 0; i < d.size(); i++)
            nearest[i] = std::min(nearest[i], d[i]);
    }
    return nearest;
}

TEST(MeasureDistances, EqualsTheNearestTriangleOfAllOverCubesOfEverySize)
{
    const mesh full = MixedSizes();
    // Points scattered over the box and past it, and clusters of four points (measured
    // together) on and just off the large triangles, where a cube their plane crosses must not
    // have been left out; the last group is short.
    std::vector<float> points;
    uint32_t state = 12345;
    auto next = [&] { return (state = state * 1664525u + 1013904223u) / 4294967296.0f; };
    for (int i = 0; i < 400; i++)
        points.insert(points.end(), {-2 + 16 * next(), -2 + 16 * next(), -5 + 10 * next()});
    for (long long t = full.TriangleCount() - 7; t < full.TriangleCount(); t++)
        for (int i = 0; i < 15; i++) {
            const float u = next(), w = next() * (1 - u);
            for (int k = 0; k < 4; k++) {
                float p[3];
                for (int a = 0; a < 3; a++) {
                    const float *c0 = &full.positions[3 * (size_t)full.indices[3 * t]];
                    const float *c1 = &full.positions[3 * (size_t)full.indices[3 * t + 1]];
                    const float *c2 = &full.positions[3 * (size_t)full.indices[3 * t + 2]];
                    p[a] = c0[a] + u * (c1[a] - c0[a]) + w * (c2[a] - c0[a]) + (next() - 0.5f) * 0.3f;
                }
                points.insert(points.end(), p, p + 3);
            }
        }
    points.insert(points.end(), {8.5f, 3, 0.6f, 4, 4.25f, 0.75f});
    const long long n = (long long)points.size() / 3;
    for (double reach : {0.3, 2.0, 30.0}) {
        SCOPED_TRACE(reach);
        const std::vector<float> d = MeasureDistances(points.data(), n, full, reach);
        const std::vector<float> expected =
            NearestOfEach(full, [&](const mesh &one) { return MeasureDistances(points.data(), n, one, reach); });
        ASSERT_EQ(d.size(), expected.size());
        long long infinite = 0;
        for (size_t i = 0; i < d.size(); i++) {
            EXPECT_EQ(d[i], expected[i]) << "point " << i;
            infinite += std::isinf(d[i]);
        }
        if (reach < 30)
            EXPECT_GT(infinite, 0);  // some points are out of reach: the rule is tested too
        else
            EXPECT_EQ(infinite, 0);
    }
}

TEST(MeasureSampleDistances, EqualsTheNearestTriangleOfAllOverCubesOfEverySize)
{
    const mesh full = MixedSizes();
    // The reduced surface: the large triangles and a coarse grid a little above the fine one.
    mesh reduced = square_grid(4, 0.1f);
    for (float &v : reduced.positions)
        v *= 3;
    reduced = joined(reduced, full);
    for (double reach : {0.3, 2.0, 30.0}) {
        SCOPED_TRACE(reach);
        const std::vector<float> d = MeasureSampleDistances(reduced, BucketSurface(full, reach));
        const std::vector<float> expected =
            NearestOfEach(full, [&](const mesh &one) { return MeasureSampleDistances(reduced, one, reach); });
        ASSERT_EQ(d.size(), expected.size());
        for (size_t i = 0; i < d.size(); i++)
            EXPECT_EQ(d[i], expected[i]) << "sample " << i;
    }
}

} // namespace
