// The count pass: a slab's counts by slice and layer, summed over sub-slabs, against the
// welded mesh the walk makes of each sub-slab, on a table of blocks.
#include "export/stream_count.h"

#include <string>
#include <vector>

#include "export/surface_export.h"
#include "gtest/gtest.h"
#include "synthetic.h"

namespace {

struct count_case {
    const char *why;
    std::vector<unsigned char> voxels;
    int nx, ny, nz;
    unsigned char isovalue;
    bool cap;  // every face, the z ones as the stream caps them: at the grid's ends only
};

// Voxels alternating 0 and 255 in all three directions: a surface through every cell.
std::vector<unsigned char> Alternating(int nx, int ny, int nz)
{
    std::vector<unsigned char> v((size_t)nx * ny * nz);
    for (int z = 0; z < nz; z++)
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++)
                v[((size_t)z * ny + y) * nx + x] = (x + y + z) % 2 ? 255 : 0;
    return v;
}

surface_grid Block(const count_case &c, long long s0, long long s1)
{
    surface_grid g;
    g.data = c.voxels.data() + (size_t)s0 * c.nx * c.ny;
    g.nx = c.nx, g.ny = c.ny, g.nz = s1 - s0 + 1;
    g.step_x = 1, g.step_y = c.nx, g.step_z = (long long)c.nx * c.ny;
    g.isovalue = c.isovalue;
    g.cap = !c.cap ? 0 : CAP_X0 | CAP_X1 | CAP_Y0 | CAP_Y1 | (s0 == 0 ? CAP_Z0 : 0) | (s1 == c.nz - 1 ? CAP_Z1 : 0);
    return g;
}

} // namespace

// Every count the layout takes before the walk: each sub-slab's welded vertices, those in its
// first and last slices, and its triangles must be what the walk then makes of it, or its
// bytes would land at the wrong offsets. The whole grid is counted once, as a slab, and
// asked about sub-slabs of it: the first, the last, one inside, and the whole.
TEST(CountLayers, SumToTheWalksWeldedVerticesAndTriangles)
{
    const count_case cases[] = {
        {"blobs", MakeBlobs(23, 19, 17), 23, 19, 17, 100, false},
        {"blobs capped", MakeBlobs(23, 19, 17), 23, 19, 17, 100, true},
        {"noise: many small pieces", MakeNoise(20, 21, 22, 7), 20, 21, 22, 128, false},
        {"noise capped", MakeNoise(20, 21, 22, 7), 20, 21, 22, 128, true},
        {"smooth, more than 64 slices: rows of several words", MakeSmooth(9, 8, 150), 9, 8, 150, 128, true},
        {"exactly 64 slices", MakeNoise(6, 5, 64, 3), 6, 5, 64, 128, false},
        {"65 slices, capped: 67 bit slices", MakeNoise(6, 5, 65, 3), 6, 5, 65, 128, true},
        {"alternating voxels: every cell crossed", Alternating(10, 9, 70), 10, 9, 70, 128, false},
        {"alternating voxels capped", Alternating(10, 9, 70), 10, 9, 70, 128, true},
        // Rows of 12 triangles a cell, 6000 of them at one x: past the bit-sliced sums' 2^16
        // unless flushed on the way.
        {"alternating voxels, 6000 rows at one x", Alternating(2, 6000, 4), 2, 6000, 4, 128, false},
        {"one cell", Alternating(2, 2, 2), 2, 2, 2, 128, false},
        {"one voxel thick in x: no cell", Alternating(1, 6, 6), 1, 6, 6, 128, false},
        {"one voxel thick in x, capped: cells in the cap", Alternating(1, 6, 6), 1, 6, 6, 128, true},
        {"one slice: no cell", Alternating(6, 6, 1), 6, 6, 1, 128, false},
        {"one slice capped", Alternating(6, 6, 1), 6, 6, 1, 128, true},
        {"every voxel at or below, capped: no surface", std::vector<unsigned char>(5 * 4 * 3, 9), 5, 4, 3, 10, true},
        {"every voxel above, capped: a box", std::vector<unsigned char>(5 * 4 * 3, 200), 5, 4, 3, 10, true},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.why);
        bit_grid bits;
        BuildBitGrid(Block(c, 0, c.nz - 1), bits);
        layer_counts counts;
        CountLayers(bits, counts);
        const long long off = -bits.z0;  // bit slice of slice s: s + off
        const bool capped_high = bits.nz > c.nz + off;
        const long long last = c.nz - 1;
        const long long ranges[][2] = {{0, last}, {0, std::min(last, 2LL)}, {std::max(0LL, last - 3), last},
                                       {std::min(last, 1LL), std::max(std::min(last, 1LL), last - 1)}};
        for (const auto &range : ranges) {
            const long long s0 = range[0], s1 = range[1];
            SCOPED_TRACE("slices " + std::to_string(s0) + " to " + std::to_string(s1));
            const long long lo = s0 + off - (s0 == 0 ? off : 0), hi = s1 + off + (s1 == last && capped_high ? 1 : 0);
            const block_counts n = CountBlock(counts, lo, hi);
            // Unit voxels and midpoints: a vertex in slice s is at z = s - s0 exactly.
            const float size[3] = {1, 1, 1};
            const mesh m = ExtractMesh(Block(c, s0, s1), size, vertex_placement{true, false});
            long long first = 0, top = 0;
            for (long long v = 0; v < m.VertexCount(); v++) {
                first += m.positions[3 * v + 2] == 0.0f;
                top += m.positions[3 * v + 2] == (float)(s1 - s0);
            }
            EXPECT_EQ(n.vertices, m.VertexCount());
            EXPECT_EQ(n.triangles, m.TriangleCount());
            if (n.vertices > 0) {
                EXPECT_EQ(counts.flat[(size_t)(s0 + off)], first);
                EXPECT_EQ(counts.flat[(size_t)(s1 + off)], top);
            }
        }
    }
}
