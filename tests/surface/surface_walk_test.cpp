// The surface kernel's interface: strided and capped blocks, the welding codes and the
// winding bits, checked through a small output of the tests' own.
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "gtest/gtest.h"
#include "mesh/mesh.h"
#include "surface/surface_walk.h"

namespace {

// Every triangle of a walk as three integer vertex keys (twice the voxel coordinate),
// wound by the case table's flip bit so that it faces the side at or below the isovalue.
using key = std::array<long long, 3>;
using tri = std::array<key, 3>;

struct key_output {
    std::vector<tri> triangles;
    bool begin(long long total)
    {
        triangles.resize((size_t)total);
        return true;
    }
    struct writer {
        std::vector<tri> *out;
        long long at, x = 0, y = 0;
        bool row(long long rx, long long ry) { return x = rx, y = ry, true; }
        bool cell(long long z, unsigned mask)
        {
            const cell_case &cc = CellCases()[mask];
            for (int t = 0; t < cc.count; t++, at++) {
                tri &r = (*out)[(size_t)at];
                for (int k = 0; k < 3; k++)
                    r[k] = {2 * x + cc.ax[3 * t + k], 2 * y + cc.ay[3 * t + k], 2 * z + cc.az[3 * t + k]};
                if ((cc.flip >> t) & 1)
                    std::swap(r[1], r[2]);
            }
            return true;
        }
    };
    writer unit(long long first) { return writer{&triangles, first}; }
};

std::vector<tri> walk(const surface_grid &g)
{
    bit_grid bits;
    BuildBitGrid(g, bits);
    key_output out;
    WalkSurface(bits, out);
    return out.triangles;
}

// Directed edges that are not matched by the same edge run the other way: 0 on a closed,
// consistently wound surface.
int unmatched_edges(const std::vector<tri> &tris)
{
    std::map<std::pair<key, key>, int> uses;
    for (const tri &t : tris)
        for (int k = 0; k < 3; k++)
            uses[{t[k], t[(k + 1) % 3]}]++;
    int unmatched = 0;
    for (const auto &[edge, n] : uses) {
        auto back = uses.find({edge.second, edge.first});
        unmatched += n != 1 || back == uses.end() || back->second != 1;
    }
    return unmatched;
}

// Six times the signed volume enclosed, in key units.
long long six_volume(const std::vector<tri> &tris)
{
    long long v = 0;
    for (const tri &t : tris) {
        const key &a = t[0], &b = t[1], &c = t[2];
        v += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    }
    return v;
}

// A bright ball of radius r in a dark n^3 grid, centre off the grid's planes.
std::vector<unsigned char> ball(int n, double r)
{
    std::vector<unsigned char> v((size_t)n * n * n);
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                double dx = x - n / 2.0 + 0.3, dy = y - n / 2.0 + 0.1, dz = z - n / 2.0 - 0.2;
                v[(size_t)(z * n + y) * n + x] = dx * dx + dy * dy + dz * dz <= r * r ? 200 : 20;
            }
    return v;
}

} // namespace

TEST(SurfaceWalk, StridedBlockEqualsItsDenseCopy)
{
    const int n = 21;
    std::vector<unsigned char> v = ball(n, 7.5);
    const int m = (n + 1) / 2;
    std::vector<unsigned char> coarse((size_t)m * m * m);
    for (int z = 0; z < m; z++)
        for (int y = 0; y < m; y++)
            for (int x = 0; x < m; x++)
                coarse[(size_t)(z * m + y) * m + x] = v[(size_t)(2 * z * n + 2 * y) * n + 2 * x];
    const surface_grid strided = {v.data(), m, m, m, 2, 2LL * n, 2LL * n * n, 100, 0};
    const surface_grid dense = {coarse.data(), m, m, m, 1, m, (long long)m * m, 100, 0};
    std::vector<tri> a = walk(strided), b = walk(dense);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

TEST(SurfaceWalk, TrianglesFaceTheSideAtOrBelowAndCloseWhereCapped)
{
    struct Case { const char *why; int n; double r; unsigned char fill, iso; unsigned cap; bool closed; int sign; };
    const Case cases[] = {
        {"a bright ball inside the grid: closed, outward", 16, 5.2, 0, 100, 0, true, +1},
        {"a ball cut by the grid's faces, capped on all: closed", 12, 7.9, 0, 100, CAP_ALL, true, +1},
        {"the same ball uncapped: open where it meets the faces", 12, 7.9, 0, 100, 0, false, 0},
        {"capped on the low z face only: still open", 12, 7.9, 0, 100, CAP_Z0, false, 0},
        {"a dark ball in a bright grid, capped: closed around the grid less the ball", 12, 4.1, 0, 21, CAP_ALL,
         true, +1},
        {"a dark ball in a bright grid, uncapped: a cavity facing inward", 14, 4.1, 0, 21, 0, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> v = ball(c.n, c.r);
        if (c.iso == 21)  // the dark ball: values flipped around the isovalue
            for (unsigned char &b : v)
                b = b == 200 ? 20 : 200;
        const surface_grid g = {v.data(), c.n, c.n, c.n, 1, c.n, (long long)c.n * c.n, c.iso, c.cap};
        std::vector<tri> t = walk(g);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(unmatched_edges(t) == 0, c.closed);
        if (c.sign > 0) {
            EXPECT_GT(six_volume(t), 0);
        } else if (c.sign < 0) {
            EXPECT_LT(six_volume(t), 0);
        }
    }
}

TEST(SurfaceWalk, CappedGridOfOneVoxelIsAClosedBox)
{
    // One bright voxel and nothing else: the cap layers alone make its cells.
    const unsigned char v[1] = {255};
    const surface_grid g = {v, 1, 1, 1, 1, 1, 1, 100, CAP_ALL};
    std::vector<tri> t = walk(g);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(unmatched_edges(t), 0);
    EXPECT_GT(six_volume(t), 0);
    for (const tri &tr : t)
        for (const key &k : tr)
            for (long long c : k) {
                EXPECT_GE(c, -1);  // within half a voxel outside the grid
                EXPECT_LE(c, 1);
            }
}

TEST(SurfaceWalk, CappedBlockWithoutVoxelsHasNoSurface)
{
    // An empty axis beside two of 2^31 - 1 voxels: the cap layers must not be built around
    // nothing (they would be 2^62 bits).
    const unsigned char v[1] = {0};
    const long long wide = 2147483647;
    const surface_grid blocks[] = {
        {v, 0, wide, wide, 1, 0, 0, 100, CAP_ALL},
        {v, wide, 0, wide, 1, wide, 0, 100, CAP_ALL},
        {v, wide, wide, 0, 1, wide, wide * wide, 100, CAP_ALL},
    };
    for (const surface_grid &g : blocks)
        EXPECT_TRUE(walk(g).empty());
}

// The weld key's coordinate and the fills' midpoint table are two callers of one rounding:
// an exported vertex must be bit for bit the vertex the viewer draws.
TEST(SurfaceWalk, WeldKeyCoordinatesEqualTheMidpointTable)
{
    for (float size : {1.0f, 0.7f, 1.5f, 0.3333333f, -1.25f, 1e-3f, 0.0f}) {
        SCOPED_TRACE(size);
        const long long samples = 4000;
        std::vector<float> table;
        MidpointTable(table, samples, 1, size);
        ASSERT_EQ(table.size(), 2 * (size_t)samples - 1);
        for (long long h = 0; h < 2 * samples - 1; h++) {
            const float key = KeyCoordinate(h, size);
            ASSERT_EQ(memcmp(&key, &table[(size_t)h], sizeof key), 0) << "key " << h;
        }
    }
}
