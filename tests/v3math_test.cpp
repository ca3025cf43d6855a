// Vector operations.
#include "v3math.h"

#include "gtest/gtest.h"

// Crossing x with y gives +z; swapped operands would give -1.
TEST(V3Math, CrossProductOrderGivesSign)
{
    vec3 c = v3_crossprod(v3_create(1, 0, 0), v3_create(0, 1, 0));
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, 0);
    EXPECT_EQ(c.z, 1);
}
