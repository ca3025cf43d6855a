// Welding in the walk against welding by keys: the same vertices in the same order, the same
// triangles and the open edges the mesh's own count finds, on grids whose faces, caps, thin
// axes and word boundaries each change which cell meets a vertex first.
#include "mesh/edge_weld.h"

#include <map>
#include <vector>

#include "export/surface_export.h"
#include "gtest/gtest.h"
#include "surface/smooth_surface.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

// The walk's corner keys, as the export wrote them before it welded in the walk.
key_output WalkKeys(const surface_grid &g, const float size[3], const key_grid &kg, corner_key_table &table)
{
    BuildCornerKeyTable(kg, size, table);
    key_output out{&table, nullptr};
    bit_grid bits;
    BuildBitGrid(g, bits);
    WalkSurface(bits, out);
    return out;
}

// The key weld written plainly: the walk's corner keys, each new key a vertex in the order
// the corners meet it.
void WeldByMap(const surface_grid &g, const float size[3], mesh_array<uint64_t> &vertex_keys,
               mesh_array<uint32_t> &indices)
{
    const key_grid kg = MakeKeyGrid(g.nx, g.ny, g.nz);
    corner_key_table table;
    key_output out = WalkKeys(g, size, kg, table);
    std::map<uint64_t, uint32_t> number;
    vertex_keys.clear();
    indices.clear();
    for (size_t c = 0; c < out.count; c++) {
        auto found = number.emplace(out.keys[c], (uint32_t)vertex_keys.size());
        if (found.second)
            vertex_keys.push_back(out.keys[c]);
        indices.push_back(found.first->second);
    }
}

// The export's mesh as it was made before the walk welded it: keys sorted and welded,
// placed, then numbered by first use.
mesh ExtractByKeys(const surface_grid &g, const float size[3], const vertex_placement &how)
{
    const key_grid kg = MakeKeyGrid(g.nx, g.ny, g.nz);
    corner_key_table table;
    key_output out = WalkKeys(g, size, kg, table);
    mesh_array<uint64_t> vertex_keys;
    mesh_array<uint32_t> indices;
    WeldKeys(out.keys.get(), out.count, kg.size[0] * kg.size[1] * kg.size[2], vertex_keys, indices);
    const vertex_grid vg = VertexGridOf(g, size);
    mesh m = BuildPlacedMesh(kg, vertex_keys, std::move(indices), vg, how);
    OrderVerticesByFirstUse(m);
    return m;
}

class EdgeWeld : public testing::Test {
  protected:
    void TearDown() override { reset_grid(); }
    kept_fill_threads kept_threads;
};

TEST_F(EdgeWeld, SameVerticesAndTrianglesAsTheKeyWeld)
{
    struct Case {
        const char *why;
        int n[3];
        float size[3];
        std::vector<unsigned char> voxels;
        unsigned char iso;
        unsigned cap;
    } cases[] = {
        {"blobs, odd sizes", {31, 27, 21}, {1, 1, 1.5f}, MakeBlobs(31, 27, 21), 100, 0},
        {"blobs capped", {31, 27, 21}, {1, 1, 1.5f}, MakeBlobs(31, 27, 21), 100, CAP_ALL},
        {"noise: every mask, faces everywhere", {13, 11, 9}, {0.7f, 1.3f, 0.9f}, MakeNoise(13, 11, 9, 3), 128, 0},
        {"noise capped on some faces", {13, 11, 9}, {1, 1, 1}, MakeNoise(13, 11, 9, 4), 128, CAP_X0 | CAP_Y1 | CAP_Z1},
        {"a head, rows across two words", {20, 18, 130}, {1, 1, 1}, MakeHead(20, 18, 130, 1), 100, 0},
        {"a head capped, rows past one word", {17, 15, 70}, {1, 1, 1}, MakeHead(17, 15, 70, 2), 100, CAP_ALL},
        {"a mirrored axis", {20, 20, 20}, {-1, 1, 2}, MakeBlobs(20, 20, 20), 90, CAP_ALL},
        {"one row of cells: lowest and highest y and z faces at once", {2, 2, 70}, {1, 1, 1}, MakeNoise(2, 2, 70, 5),
         128, 0},
        {"two voxels along z", {9, 8, 2}, {1, 1, 1}, MakeNoise(9, 8, 2, 6), 128, 0},
        {"one voxel thick along x, capped", {1, 12, 13}, {1, 1, 1}, MakeNoise(1, 12, 13, 7), 128, CAP_ALL},
        {"one voxel thick along z, capped", {12, 13, 1}, {1, 1, 1}, MakeNoise(12, 13, 1, 8), 128, CAP_ALL},
        {"one voxel thick, not capped: no cells", {12, 1, 13}, {1, 1, 1}, MakeNoise(12, 1, 13, 9), 128, 0},
        {"one voxel, capped", {1, 1, 1}, {1, 1, 1}, {0}, 128, CAP_ALL},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.n[0], c.n[1], c.n[2], c.voxels, c.size[0], c.size[1], c.size[2]);
        const surface_grid g = LoadedGrid(c.iso, c.cap);
        mesh_array<uint64_t> want_keys;
        mesh_array<uint32_t> want_indices;
        WeldByMap(g, c.size, want_keys, want_indices);
        const vertex_placement how;
        const mesh want = ExtractByKeys(g, c.size, how);
        const mesh_measures counted = MeasureMesh(want);  // its edges counted triangle by triangle
        for (int threads : {1, 0, 5}) {
            SCOPED_TRACE(threads);
            fill_threads = threads;
            bit_grid bits;
            BuildBitGrid(g, bits);
            mesh_array<uint64_t> keys;
            mesh_array<uint32_t> indices;
            const long long open = WeldSurfaceWalk(bits, MakeKeyGrid(g.nx, g.ny, g.nz), SizesMirror(c.size), keys,
                                                   indices);
            EXPECT_EQ(keys, want_keys);
            EXPECT_EQ(indices, want_indices);
            EXPECT_EQ(open, counted.boundary_edges);
        }
        EXPECT_EQ(counted.nonmanifold_edges, 0);
        // And the whole mesh, placed with normals, is what the key weld made of it, its edges
        // and measures as counted.
        fill_threads = 0;
        edge_census edges;
        const mesh got = ExtractMesh(g, c.size, how, &edges);
        EXPECT_EQ(got.indices, want.indices);
        EXPECT_EQ(got.positions, want.positions);
        EXPECT_EQ(got.normals, want.normals);
        EXPECT_EQ(FormatMeasures(MeasureMesh(got, edges)), FormatMeasures(counted));
    }
}

} // namespace
