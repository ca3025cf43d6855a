// Distances to a surface: from points, and one surface's deviation from another, within and past the reach.
#include "mesh/mesh.h"

#include <cmath>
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

} // namespace
