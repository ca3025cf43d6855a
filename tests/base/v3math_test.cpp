// Vector operations.
#include "base/v3math.h"

#include <cmath>

#include "gtest/gtest.h"

namespace {

// Compares exactly, with no tolerance, so expected values must be the very floats the operation
// yields. A NaN component fails, since NaN equals nothing.
void expect_vec(vec3 got, float x, float y, float z)
{
    EXPECT_EQ(got.x, x);
    EXPECT_EQ(got.y, y);
    EXPECT_EQ(got.z, z);
}

} // namespace

TEST(V3Math, ComponentWiseOperations)
{
    expect_vec(v3_create(1.5f, -2, 3e9f), 1.5f, -2, 3e9f);
    // These inputs and results are all exact in binary, so no rounding can upset the exact
    // comparison.
    expect_vec(v3_add(v3_create(1, 2, 3), v3_create(0.5f, -4, 10)), 1.5f, -2, 13);
    expect_vec(v3_subtract(v3_create(1, 2, 3), v3_create(0.5f, -4, 10)), 0.5f, 6, -7);
    expect_vec(v3_subtract(v3_create(0.5f, -4, 10), v3_create(1, 2, 3)), -0.5f, -6, 7);
    expect_vec(v3_multiply(v3_create(1, -2, 3), 0.5f), 0.5f, -1, 1.5f);
    expect_vec(v3_multiply(v3_create(1, -2, 3), 0), 0, 0, 0);  // -2 * 0 is -0, equal to 0
}

TEST(V3Math, CrossProductOfAxesAndOperandOrder)
{
    struct Case { const char *why; vec3 a, b, expected; };
    // The last case by hand: 2*6 - 3*5 = -3, 3*4 - 1*6 = 6, 1*5 - 2*4 = -3.
    const Case cases[] = {
        {"x cross y is z", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y cross x is minus z: the order gives the sign", {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {"y cross z is x", {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {"z cross x is y", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {"parallel vectors give zero", {1, 2, 3}, {2, 4, 6}, {0, 0, 0}},
        {"general vectors", {1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
    };
    for (const Case &c : cases) {
        // Failures are reported at lines inside expect_vec, so the trace is what tells which case
        // failed.
        SCOPED_TRACE(c.why);
        vec3 r = v3_crossprod(c.a, c.b);
        expect_vec(r, c.expected.x, c.expected.y, c.expected.z);
    }
}

TEST(V3Math, NormalizeGivesUnitLength)
{
    expect_vec(v3_normalize(v3_create(3, 0, 4)), 0.6f, 0, 0.8f);
    expect_vec(v3_normalize(v3_create(0, -5, 0)), 0, -1, 0);
    // The root is taken in double precision and each quotient rounded once to float.
    expect_vec(v3_normalize(v3_create(1, 1, 1)), (float)(1 / std::sqrt(3.0)), (float)(1 / std::sqrt(3.0)),
               (float)(1 / std::sqrt(3.0)));
    // The length is about 5e-10: short but not zero, so it must still be scaled to unit length.
    // The inputs are themselves rounded, hence the comparison within a few units in the last
    // place.
    vec3 tiny = v3_normalize(v3_create(3e-10f, 0, 4e-10f));
    EXPECT_FLOAT_EQ(tiny.x, 0.6f);
    EXPECT_FLOAT_EQ(tiny.z, 0.8f);
}

TEST(V3Math, NormalizeOfZeroIsNotGuarded)
{
    // The plain formula divides by zero; the isosurface fill guards zero-area triangles itself.
    vec3 r = v3_normalize(v3_create(0, 0, 0));
    // 0/0 is NaN in each component, which expect_vec could not match.
    EXPECT_TRUE(std::isnan(r.x) && std::isnan(r.y) && std::isnan(r.z));
}
