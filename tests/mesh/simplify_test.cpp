// Simplification: flat faces collapse and the surface stays closed; open edges stay where they are;
// scan-like surfaces stay whole and within their bound, at any bound.
#include "mesh/mesh.h"

#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "base/parallel.h"
#include "export/surface_export.h"
#include "mesh_fixtures.h"
#include "test_support.h"
#include "synthetic.h"
#include "gtest/gtest.h"

namespace {

// The surface at 100 of a scan-like head of nx x ny x nz unit voxels.
mesh HeadSurface(int nx, int ny, int nz, unsigned seed)
{
    const std::vector<unsigned char> voxels = MakeHead(nx, ny, nz, seed);
    const surface_grid g = {voxels.data(), nx, ny, nz, 1, nx, (long long)nx * ny, 100, 0};
    const float size[3] = {1, 1, 1};
    return ExtractMesh(g, size);
}

TEST(SimplifyMesh, FlatFacesCollapseAndStayClosed)
{
    mesh m = fine_box(8);
    const mesh full = m;
    mesh_measures before = MeasureMesh(m);
    simplify_result r = SimplifyMesh(m, 0.01);
    mesh_measures after = MeasureMesh(m);
    EXPECT_EQ(r.triangles_before, 6 * 8 * 8 * 2);
    EXPECT_EQ(r.triangles_after, after.triangles);
    EXPECT_LT(after.triangles, before.triangles / 10);
    EXPECT_EQ(after.boundary_edges, 0);
    EXPECT_NEAR(after.volume, 512, 1e-6);
    EXPECT_NEAR(after.area, before.area, 1e-6);
    EXPECT_LE(r.farthest, 0.01);
    deviation d = MeasureDeviation(m, full, 0.01, 1);
    EXPECT_EQ(d.within, d.points);
    EXPECT_LE(d.largest, 1e-6);
}

TEST(SimplifyMesh, BordersStayWhereTheyAre)
{
    mesh m = square_grid(10, 0);
    mesh_measures before = MeasureMesh(m);
    SimplifyMesh(m, 0.5);
    mesh_measures after = MeasureMesh(m);
    EXPECT_LT(after.triangles, before.triangles);
    EXPECT_EQ(after.boundary_edges, before.boundary_edges);  // every border vertex kept
    EXPECT_NEAR(after.area, 100, 1e-9);
}

// A mesh large enough to be collapsed in many blocks, over two rounds, joins into one whole
// surface: no edge that two blocks (or a block and the triangles the second round leaves
// alone) both made, every piece and open edge kept, every point within the bound both ways,
// and the same mesh on any thread count.
TEST(SimplifyMesh, BlocksJoinIntoAWholeSurface)
{
    const mesh full = HeadSurface(56, 60, 50, 3);
    const mesh_measures before = MeasureMesh(full);
    ASSERT_GT(before.triangles, 200000);  // 27 blocks' worth
    mesh m = full;
    const double bound = 0.5;
    SimplifyMesh(m, bound);
    const mesh_measures after = MeasureMesh(m);
    EXPECT_LT(after.triangles, before.triangles / 2);
    EXPECT_EQ(after.pieces, before.pieces);
    EXPECT_EQ(after.boundary_edges, before.boundary_edges);
    EXPECT_EQ(after.nonmanifold_edges, 0);
    EXPECT_EQ(CountNonmanifoldVertices(m), 0);
    std::vector<float> ahead = MeasureSampleDistances(m, full, 4 * bound);
    std::vector<float> back = MeasureDistances(full.positions.data(), full.VertexCount(), m, 4 * bound);
    const deviation a = SummariseDistances(ahead, bound), b = SummariseDistances(back, bound);
    EXPECT_EQ(a.within, a.points);
    EXPECT_EQ(b.within, b.points);
    // The blocks follow the mesh's size, not the threads: the same mesh on one thread.
    const kept_fill_threads kept;
    fill_threads = 1;
    mesh one = full;
    SimplifyMesh(one, bound);
    EXPECT_EQ(one.indices, m.indices);
    EXPECT_EQ(one.positions, m.positions);
    EXPECT_EQ(one.normals, m.normals);
}

// A simplified mesh is whole whatever the bound: manifold at every edge and vertex, its
// pieces and boundary the full mesh's, never empty; within the bound both ways when it is
// not the full mesh, measured here again point by point.
TEST(SimplifyWithinBound, ScanLikeSurfacesStayWholeAtAnyBound)
{
    struct {
        const char *why;
        std::vector<unsigned char> voxels;
        int n[3];
        unsigned char iso;
        unsigned cap;
        bool largest;
        double bound;
        bool reduced;  // expected to be written reduced, not as the full mesh
    } cases[] = {
        {"a noisy head, capped, its largest piece", MakeHead(40, 44, 36, 1), {40, 44, 36}, 100, CAP_ALL, true, 1, true},
        {"a head's thin skull, about two voxels thick", MakeHead(40, 44, 36, 1), {40, 44, 36}, 200, CAP_ALL, true, 1, true},
        {"a noisy head, open at the grid and in many pieces", MakeHead(40, 44, 36, 1), {40, 44, 36}, 100, 0, false, 0.5,
         false},
        {"blobs at a bound wider than the grid", MakeBlobs(32, 32, 32), {32, 32, 32}, 100, 0, false, 50, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const surface_grid g = {c.voxels.data(), c.n[0], c.n[1], c.n[2], 1, c.n[0], (long long)c.n[0] * c.n[1], c.iso,
                                c.cap};
        const float size[3] = {1, 1, 1};
        mesh full = ExtractMesh(g, size);
        if (c.largest)
            KeepLargestPiece(full);
        const mesh_measures before = MeasureMesh(full);
        ASSERT_GT(before.triangles, 0);
        const double reach = std::max(4 * c.bound, 1.0);
        mesh m = full;
        const bounded_simplify s = SimplifyWithinBound(m, c.bound, reach, 4);
        const mesh_measures after = MeasureMesh(m);
        EXPECT_GT(after.triangles, 0);
        EXPECT_EQ(after.pieces, before.pieces);
        EXPECT_EQ(after.boundary_edges, before.boundary_edges);
        EXPECT_EQ(after.nonmanifold_edges, 0);
        EXPECT_EQ(CountNonmanifoldVertices(m), 0);
        if (s.kept_full) {
            EXPECT_EQ(after.triangles, before.triangles);
        }
        if (c.reduced) {
            EXPECT_FALSE(s.kept_full);
            EXPECT_LT(after.triangles, before.triangles * 3 / 4);
        }
        if (s.kept_full)
            continue;
        EXPECT_TRUE(s.whole && s.held);
        std::vector<float> ahead = MeasureSampleDistances(m, full, reach);
        std::vector<float> back = MeasureDistances(full.positions.data(), full.VertexCount(), m, reach);
        const deviation a = SummariseDistances(ahead, c.bound), b = SummariseDistances(back, c.bound);
        // Every point, not only most: the collapses check the very points measured.
        EXPECT_EQ(a.within, a.points);
        EXPECT_EQ(b.within, b.points);
        EXPECT_EQ(a.points, 4 * after.triangles);
        EXPECT_EQ(s.measured.within, a.within);
        // The full side, shown over whole triangles: every one counted, each shown one within.
        EXPECT_EQ(s.measured_back.points, before.triangles);
        EXPECT_EQ(s.measured_back.within + s.unshown, s.measured_back.points);
    }
}

// The vertices put back where the full side is not shown go back in the full mesh's order,
// whatever the threads: the same mesh on 1, 3 and every thread.
TEST(SimplifyWithinBound, SameMeshOnAnyThreadCount)
{
    const mesh full = HeadSurface(48, 52, 44, 5);
    mesh all = full;
    const bounded_simplify s = SimplifyWithinBound(all, 0.25, 1.0, 4);
    ASSERT_FALSE(s.kept_full);
    EXPECT_GT(s.inserted, 0);
    const kept_fill_threads kept;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        fill_threads = threads;
        mesh m = full;
        const bounded_simplify t = SimplifyWithinBound(m, 0.25, 1.0, 4);
        EXPECT_EQ(t.inserted, s.inserted);
        EXPECT_EQ(t.unshown, s.unshown);
        EXPECT_EQ(m.indices, all.indices);
        EXPECT_EQ(m.positions, all.positions);
        EXPECT_EQ(m.normals, all.normals);
    }
}

// Bounds that leave nothing to remove, or any collapse: a surface that cannot be reduced is
// the full surface, 0 from itself both ways (no float rounding of a measure counts against
// it), and a bound far past the surface's size gives what one as wide as the surface gives.
TEST(SimplifyWithinBound, BoundsFromNothingToRemoveToPastTheSurface)
{
    const mesh box = box_mesh(0, 0, 0, 1, 2, 3);
    mesh m = box;
    bounded_simplify s = SimplifyWithinBound(m, 1e-7, 1, 4);
    EXPECT_EQ(s.result.triangles_after, s.result.triangles_before);
    EXPECT_TRUE(s.held && s.whole);
    EXPECT_FALSE(s.kept_full);
    EXPECT_EQ(s.measured.within, s.measured.points);
    EXPECT_EQ(s.measured_back.within, s.measured_back.points);
    EXPECT_EQ(s.measured.largest, 0);
    EXPECT_EQ(m.indices, box.indices);
    // Far from the origin, where a measure of the same triangle rounds past a tiny bound.
    mesh far = box;
    for (float &v : far.positions)
        v += 3e6f;
    m = far;
    s = SimplifyWithinBound(m, 1e-9, 1, 4);
    EXPECT_FALSE(s.kept_full);
    EXPECT_TRUE(s.held);

    const std::vector<unsigned char> blobs = MakeBlobs(24, 24, 24);
    const surface_grid g = {blobs.data(), 24, 24, 24, 1, 24, 24 * 24, 100, 0};
    const float size[3] = {1, 1, 1};
    const mesh full = ExtractMesh(g, size);
    mesh wide = full, past = full;
    const bounded_simplify a = SimplifyWithinBound(wide, 50, 200, 4);
    const bounded_simplify b = SimplifyWithinBound(past, 1e30, 4e30, 4);
    EXPECT_LT(a.result.triangles_after, full.TriangleCount() / 2);
    EXPECT_LT(b.result.triangles_after, full.TriangleCount() / 2);
    EXPECT_EQ(MeasureMesh(past).pieces, MeasureMesh(full).pieces);
}

// A kept vertex's normal agrees with its reduced triangles: within about 37 degrees of their
// area-weighted mean normal, turned there from the full surface's where that points farther
// (here the gradient's normals point every way), and kept as it is where it does not.
TEST(SimplifyWithinBound, NormalsAgreeWithTheReducedTriangles)
{
    const std::vector<unsigned char> voxels = MakeHead(40, 44, 36, 1);
    const surface_grid g = {voxels.data(), 40, 44, 36, 1, 40, 40 * 44, 100, CAP_ALL};
    const float size[3] = {1, 1, 1};
    const mesh extracted = ExtractMesh(g, size);
    ASSERT_FALSE(extracted.normals.empty());
    struct {
        const char *why;
        bool scrambled;
    } cases[] = {{"the gradient's normals", false}, {"normals pointing every way", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        mesh full = extracted;
        if (c.scrambled)
            for (size_t v = 0; v < full.normals.size(); v += 3) {
                const float turn[3] = {full.normals[v + 1], -full.normals[v + 2], v % 2 ? full.normals[v] : -full.normals[v]};
                std::copy(turn, turn + 3, &full.normals[v]);
            }
        mesh m = full;
        const bounded_simplify s = SimplifyWithinBound(m, 1, 4, 4);
        ASSERT_FALSE(s.kept_full);
        std::vector<double> mean(m.positions.size(), 0.0);
        for (size_t t = 0; t < m.indices.size(); t += 3) {
            const float *a = &m.positions[3 * m.indices[t]], *b = &m.positions[3 * m.indices[t + 1]],
                        *d = &m.positions[3 * m.indices[t + 2]];
            const double u[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
            const double w[3] = {(double)d[0] - a[0], (double)d[1] - a[1], (double)d[2] - a[2]};
            const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
            for (int k = 0; k < 3; k++)
                for (int i = 0; i < 3; i++)
                    mean[3 * m.indices[t + k] + i] += n[i];
        }
        std::map<std::array<float, 3>, size_t> at;
        for (size_t w = 0; w < full.positions.size(); w += 3)
            at[{full.positions[w], full.positions[w + 1], full.positions[w + 2]}] = w;
        long long turned = 0;
        for (size_t v = 0; v < m.positions.size(); v += 3) {
            const double *a = &mean[v];
            const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            auto agreement = [&](const float *f) {
                return (a[0] * f[0] + a[1] * f[1] + a[2] * f[2]) / length /
                       std::sqrt((double)f[0] * f[0] + (double)f[1] * f[1] + (double)f[2] * f[2]);
            };
            const float *f = &m.normals[v];
            EXPECT_GE(agreement(f), 0.8 - 1e-5) << "vertex " << v / 3;
            const float *own = &full.normals[at.at({m.positions[v], m.positions[v + 1], m.positions[v + 2]})];
            if (agreement(own) >= 0.8 + 1e-5) {  // agreed already: the full surface's own, bit for bit
                EXPECT_TRUE(std::equal(own, own + 3, f)) << "vertex " << v / 3;
            }
            turned += !std::equal(own, own + 3, f);
        }
        if (c.scrambled) {
            EXPECT_GT(turned, (long long)m.positions.size() / 3 / 2);
        }
    }
}

} // namespace
