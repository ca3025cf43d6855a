// The vertices' order: renumbered as the triangles first meet them, on any thread count.
#include "mesh/mesh.h"

#include <algorithm>

#include "base/parallel.h"
#include "mesh_fixtures.h"
#include "test_support.h"
#include "gtest/gtest.h"

namespace {

TEST(OrderVerticesByFirstUse, NumbersVerticesAsTheTrianglesMeetThem)
{
    mesh m;
    m.positions = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};  // vertex 1 is used by no triangle
    m.indices = {4, 2, 0, 0, 2, 3, 3, 4, 0};
    OrderVerticesByFirstUse(m);
    EXPECT_EQ(m.positions, (mesh_array<float>{4, 4, 4, 2, 2, 2, 0, 0, 0, 3, 3, 3}));
    EXPECT_EQ(m.indices, (mesh_array<uint32_t>{0, 1, 2, 2, 1, 3, 3, 0, 2}));
    // Many blocks: the same numbering on every thread count, each vertex first met in order.
    mesh big = square_grid(400, 0);
    std::reverse(big.indices.begin(), big.indices.end());
    mesh one = big;
    {
        const kept_fill_threads kept;
        fill_threads = 1;
        OrderVerticesByFirstUse(one);
        fill_threads = 0;
        OrderVerticesByFirstUse(big);
    }
    EXPECT_EQ(big.positions, one.positions);
    EXPECT_EQ(big.indices, one.indices);
    uint32_t next = 0;
    for (uint32_t v : big.indices) {
        ASSERT_LE(v, next);
        next = std::max(next, v + 1);
    }
    EXPECT_EQ(next, big.VertexCount());
}

} // namespace
