// The welding rule and the weld: keys, their coordinates and order, the weld on any thread count, positions.
#include "mesh/mesh.h"

#include <map>
#include <random>
#include <stdexcept>

#include "base/parallel.h"
#include "gtest/gtest.h"

namespace {

// Every comparison here is exact float equality, so KeyCoordinate has to do its arithmetic in the
// expected order, not just come close. A key h stands at h / 2 voxels: h = 3 with size 1.5 gives
// 1.5 * 1.5 = 2.25.
TEST(KeyRule, CoordinatesAreTheViewersMidpoints)
{
    struct Case {
        const char *why;
        long long h;
        float size;
        float expected;
    } cases[] = {
        {"an even key is a voxel", 4, 1, 2},
        {"an odd key is halfway", 5, 1, 2.5f},
        {"scaled after the midpoint", 3, 1.5f, 2.25f},
        {"a cap half a voxel below voxel 0", -1, 2, -1},
        {"zero", 0, 0.7f, 0},
        {"a negative size mirrors", 3, -1, -1.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(KeyCoordinate(c.h, c.size), c.expected);
    }
    // The viewer's rounding, i * 0.5f + (i + 1) * 0.5f then times the size, on awkward sizes.
    for (long long i = 0; i < 3000; i += 7) {
        // Most of these sizes have no exact binary form, so a change in where the size is
        // multiplied in can show up in the last bit.
        const float size = 0.7f + (float)i * 1e-4f;
        EXPECT_EQ(KeyCoordinate(2 * i + 1, size), ((float)i * 0.5f + (float)(i + 1) * 0.5f) * size);
        // An even key has the same voxel at both ends, so the two halves add back to i before
        // scaling.
        EXPECT_EQ(KeyCoordinate(2 * i, size), ((float)i * 0.5f + (float)i * 0.5f) * size);
    }
}

TEST(KeyRule, PackedKeysFollowStorageOrderAndUnpack)
{
    // An axis of n voxels has keys from -1 to 2n - 1, which makes 2n + 1 of them: 3 voxels give -1
    // to 5, so 7.
    const key_grid g = MakeKeyGrid(3, 4, 5);
    EXPECT_EQ(g.size[0], 7u);
    EXPECT_EQ(g.size[1], 9u);
    EXPECT_EQ(g.size[2], 11u);
    // x fastest, z slowest; -1 on every axis is key 0, the far corner the last key.
    EXPECT_EQ(PackKey(g, -1, -1, -1), 0u);
    EXPECT_EQ(PackKey(g, 0, -1, -1), 1u);
    EXPECT_EQ(PackKey(g, -1, 0, -1), 7u);
    EXPECT_EQ(PackKey(g, -1, -1, 0), 63u);
    // Each coordinate is shifted up by 1 before packing: 6 + 7 * (8 + 9 * 10) = 692, one less than
    // the 693 keys.
    EXPECT_EQ(PackKey(g, 5, 7, 9), 7u * 9 * 11 - 1);
    for (long long hz = -1; hz <= 9; hz++)
        for (long long hy = -1; hy <= 7; hy += 2)
            for (long long hx = -1; hx <= 5; hx += 3) {
                long long h[3];
                UnpackKey(g, PackKey(g, hx, hy, hz), h);
                EXPECT_EQ(h[0], hx);
                EXPECT_EQ(h[1], hy);
                EXPECT_EQ(h[2], hz);
            }
    // About 4e9 keys an axis multiply to some 6.4e28, far more than 64 bits hold, so the grid must
    // be refused rather than wrap to colliding keys.
    EXPECT_THROW(MakeKeyGrid(2000000000, 2000000000, 2000000000), std::length_error);
}

TEST(WeldKeys, OneVertexPerDistinctKeyInKeyOrder)
{
    // An index is the rank of its corner's key among the distinct keys: 9, 2, 5 sort to 2, 5, 9,
    // so the corners become 2, 0, 1.
    struct Case {
        const char *why;
        std::vector<uint64_t> keys;
        mesh_array<uint64_t> vertices;
        mesh_array<uint32_t> indices;
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"three distinct keys", {9, 2, 5}, {2, 5, 9}, {2, 0, 1}},
        {"two triangles sharing an edge", {1, 2, 3, 3, 2, 4}, {1, 2, 3, 4}, {0, 1, 2, 2, 1, 3}},
        {"one key everywhere", {7, 7, 7, 7, 7, 7}, {7}, {0, 0, 0, 0, 0, 0}},
        {"the largest key", {1000, 0, 999}, {0, 999, 1000}, {2, 0, 1}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        mesh_array<uint64_t> vertex_keys;
        mesh_array<uint32_t> indices;
        std::vector<uint64_t> keys = c.keys;
        // The limit is exclusive: 1001 is one past the largest key in the table.
        WeldKeys(keys.data(), keys.size(), 1001, vertex_keys, indices);
        EXPECT_EQ(vertex_keys, c.vertices);
        EXPECT_EQ(indices, c.indices);
    }
}

// Many keys over many sorting blocks and digits, against a map, and the same on one thread
// as on all of them.
TEST(WeldKeys, LargeInputMatchesAMapOnAnyThreadCount)
{
    std::mt19937_64 random(7);
    const uint64_t limit = 1ULL << 41;
    std::vector<uint64_t> keys(600000);
    // The repeated keys are multiples of 14000003, at most about 2.1e12 and so below 2^41, which
    // spreads them over low and high digits alike.
    for (size_t i = 0; i < keys.size(); i++)  // about four uses of each key, some far apart
        keys[i] = i % 5 == 0 ? random() % limit : (random() % 150000) * 14000003ULL % limit;
    std::map<uint64_t, uint32_t> expected;
    for (uint64_t k : keys)
        expected[k] = 0;
    uint32_t n = 0;
    // The map iterates in ascending key order, so counting along it gives each key the vertex
    // number the weld must give.
    for (auto &e : expected)
        e.second = n++;

    const int saved = fill_threads;
    mesh_array<uint64_t> first_keys;
    mesh_array<uint32_t> first_indices;
    // The single-threaded run comes first and becomes the reference for the other two.
    for (int threads : {1, 0, 3}) {
        SCOPED_TRACE(threads);
        fill_threads = threads;
        mesh_array<uint64_t> vertex_keys;
        mesh_array<uint32_t> indices;
        // Each run welds its own copy, because keys must stay unchanged for the corner lookups
        // below and for the next run.
        std::vector<uint64_t> scratch = keys;
        WeldKeys(scratch.data(), scratch.size(), limit, vertex_keys, indices);
        ASSERT_EQ(vertex_keys.size(), expected.size());
        ASSERT_EQ(indices.size(), keys.size());
        for (size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(indices[i], expected[keys[i]]) << "corner " << i;
        if (first_keys.empty()) {
            first_keys = vertex_keys, first_indices = indices;
        } else {
            EXPECT_EQ(vertex_keys, first_keys);
            EXPECT_EQ(indices, first_indices);
        }
    }
    fill_threads = saved;
}

TEST(BuildMeshFromKeys, PositionsAreTheKeysCoordinates)
{
    const key_grid g = MakeKeyGrid(4, 4, 4);
    // Halved and scaled by size, (-1, 0, 3) becomes (-1, 0, 0.75) and (1, 2, 7) becomes (1, 1,
    // 1.75).
    const mesh_array<uint64_t> keys = {PackKey(g, -1, 0, 3), PackKey(g, 1, 2, 7)};
    const float size[3] = {2, 1, 0.5f};
    // The triangle repeats a vertex on purpose: the indices must pass through as given, with no
    // degenerate triangle dropped.
    mesh m = BuildMeshFromKeys(g, keys, {0, 1, 1}, size);
    EXPECT_EQ(m.positions, (mesh_array<float>{-1, 0, 0.75f, 1, 1, 1.75f}));
    EXPECT_EQ(m.indices, (mesh_array<uint32_t>{0, 1, 1}));
    const double offset[3] = {10, -0.5, 1e6};
    TranslateMesh(m, offset);
    // Floats near 1e6 are 0.0625 apart, so the quarters survive the move and exact comparison
    // holds.
    EXPECT_EQ(m.positions, (mesh_array<float>{9, -0.5f, 1000000.75f, 11, 0.5f, 1000001.75f}));
}

} // namespace
