// The count pass's vertices: the crossed edges of a bit grid against the welded mesh the
// walk makes of the same block, on a table of blocks.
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
    unsigned cap;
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

} // namespace

// Every count the layout takes before the walk: the welded vertices, those in the first and
// last slices, and the triangles must be what the walk then makes, or the sub-slabs' bytes
// would land at the wrong offsets.
TEST(CountCrossedEdges, AreTheWalksWeldedVertices)
{
    const count_case cases[] = {
        {"blobs", MakeBlobs(23, 19, 17), 23, 19, 17, 100, 0},
        {"blobs capped on every face", MakeBlobs(23, 19, 17), 23, 19, 17, 100, CAP_ALL},
        {"blobs capped on the low z face alone, as a first sub-slab", MakeBlobs(23, 19, 17), 23, 19, 17, 100, CAP_Z0},
        {"noise: many small pieces", MakeNoise(20, 21, 22, 7), 20, 21, 22, 128, 0},
        {"noise capped", MakeNoise(20, 21, 22, 7), 20, 21, 22, 128, CAP_ALL},
        {"smooth, more than 64 slices: rows of several words", MakeSmooth(9, 8, 150), 9, 8, 150, 128, CAP_X0 | CAP_Z1},
        {"exactly 64 slices", MakeNoise(6, 5, 64, 3), 6, 5, 64, 128, 0},
        {"65 slices", MakeNoise(6, 5, 65, 3), 6, 5, 65, 128, CAP_Z0},
        {"alternating voxels: every cell crossed", Alternating(10, 9, 70), 10, 9, 70, 128, 0},
        {"alternating voxels capped", Alternating(10, 9, 70), 10, 9, 70, 128, CAP_ALL},
        {"one cell", Alternating(2, 2, 2), 2, 2, 2, 128, 0},
        {"one voxel thick in x: no cell", Alternating(1, 6, 6), 1, 6, 6, 128, 0},
        {"one voxel thick in x, capped: cells in the cap", Alternating(1, 6, 6), 1, 6, 6, 128, CAP_ALL},
        {"one slice: no cell", Alternating(6, 6, 1), 6, 6, 1, 128, 0},
        {"one slice capped on z", Alternating(6, 6, 1), 6, 6, 1, 128, CAP_Z0 | CAP_Z1},
        {"every voxel at or below: no surface", std::vector<unsigned char>(5 * 4 * 3, 9), 5, 4, 3, 10, 0},
        {"every voxel at or below, capped: still none", std::vector<unsigned char>(5 * 4 * 3, 9), 5, 4, 3, 10,
         CAP_ALL},
        {"every voxel above, capped: a box", std::vector<unsigned char>(5 * 4 * 3, 200), 5, 4, 3, 10, CAP_ALL},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.why);
        surface_grid g;
        g.data = c.voxels.data();
        g.nx = c.nx, g.ny = c.ny, g.nz = c.nz;
        g.step_x = 1, g.step_y = c.nx, g.step_z = (long long)c.nx * c.ny;
        g.isovalue = c.isovalue;
        g.cap = c.cap;
        bit_grid bits;
        BuildBitGrid(g, bits);
        const crossed_edges e = CountCrossedEdges(bits, -bits.z0, c.nz - 1 - bits.z0);
        // Unit voxels and midpoints: a vertex in slice s is at z = s exactly.
        const float size[3] = {1, 1, 1};
        const mesh m = ExtractMesh(g, size, vertex_placement{true, false});
        long long first = 0, last = 0;
        for (long long v = 0; v < m.VertexCount(); v++) {
            first += m.positions[3 * v + 2] == 0.0f;
            last += m.positions[3 * v + 2] == (float)(c.nz - 1);
        }
        EXPECT_EQ(e.all, m.VertexCount());
        EXPECT_EQ(e.first, first);
        EXPECT_EQ(e.last, last);
        EXPECT_EQ(CountSurfaceTriangles(bits), m.TriangleCount());
    }
}
