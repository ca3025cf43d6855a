// Distances to a surface: the deviation of one surface from another, within and past the
// reach.
#include "mesh/mesh.h"

#include <cmath>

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

} // namespace
