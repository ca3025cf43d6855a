// Surface exports: the welded mesh against the viewer's arrays, its winding on closed and
// capped surfaces, cavities, pieces, simplification within its bound, and the export's
// reported steps and files.
#include "export/surface_export.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "surface/arrays.h"
#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

using position = std::array<float, 3>;
using triple = std::array<position, 3>;

// A triangle as its three corners in order, smallest first: the same for both windings
// once sorted, so sets of these compare surfaces up to winding.
triple unwound(position a, position b, position c)
{
    triple t = {a, b, c};
    std::sort(t.begin(), t.end());
    return t;
}

std::vector<triple> viewer_triangles()
{
    ClearArrays();
    capture_stdout([] { FillArrayWithIsosurface(); });
    std::vector<triple> out;
    for (int v = 0; v + 2 < num_vertices_in_array; v += 3) {
        const float *p = vertices + 3 * (size_t)v;
        out.push_back(unwound({p[0], p[1], p[2]}, {p[3], p[4], p[5]}, {p[6], p[7], p[8]}));
    }
    std::sort(out.begin(), out.end());
    return out;
}

position at(const mesh &m, uint32_t v) { return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]}; }

std::vector<triple> mesh_triangles(const mesh &m)
{
    std::vector<triple> out;
    for (size_t c = 0; c < m.indices.size(); c += 3)
        out.push_back(unwound(at(m, m.indices[c]), at(m, m.indices[c + 1]), at(m, m.indices[c + 2])));
    std::sort(out.begin(), out.end());
    return out;
}

// The vertices at their edges' midpoints without normals, as --midpoints --no-normals
// exports them: the viewer's surface, welded and wound.
const vertex_placement midpoints = {true, false};

// The loaded grid's surface as the export extracts it.
mesh export_mesh(bool cap = false, vertex_placement how = midpoints)
{
    const surface_grid g = LoadedGrid(isovalue, cap ? (unsigned)CAP_ALL : 0u);
    const float size[3] = {sizex, sizey, sizez};
    return ExtractMesh(g, size, how);
}

// Counted here, apart from the library's measures: directed edges without the same edge
// once the other way, and the signed volume.
long long unmatched_edges(const mesh &m)
{
    std::map<std::pair<uint32_t, uint32_t>, int> uses;
    for (size_t c = 0; c < m.indices.size(); c += 3)
        for (int k = 0; k < 3; k++)
            uses[{m.indices[c + k], m.indices[c + (k + 1) % 3]}]++;
    long long unmatched = 0;
    for (const auto &[edge, n] : uses) {
        auto back = uses.find({edge.second, edge.first});
        unmatched += n != 1 || back == uses.end() || back->second != 1;
    }
    return unmatched;
}

double signed_volume(const mesh &m)
{
    double v = 0;
    for (size_t c = 0; c < m.indices.size(); c += 3) {
        position a = at(m, m.indices[c]), b = at(m, m.indices[c + 1]), d = at(m, m.indices[c + 2]);
        v += (a[0] * ((double)b[1] * d[2] - (double)b[2] * d[1]) - a[1] * ((double)b[0] * d[2] - (double)b[2] * d[0]) +
              a[2] * ((double)b[0] * d[1] - (double)b[1] * d[0])) /
             6;
    }
    return v;
}

// An n^3 grid: `inside` inside a ball of radius r about the centre (off the voxel planes),
// `outside` elsewhere.
std::vector<unsigned char> ball(int n, double r, unsigned char inside, unsigned char outside)
{
    std::vector<unsigned char> v((size_t)n * n * n);
    const double c = (n - 1) / 2.0 + 0.13;
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                double d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
                v[(size_t)x + n * ((size_t)y + n * z)] = d <= r ? inside : outside;
            }
    return v;
}

class SurfaceExport : public testing::Test {
  protected:
    void SetUp() override { isovalue = 100; }
    void TearDown() override { reset_grid(); }
    kept_fill_threads kept_threads;
};

TEST_F(SurfaceExport, TrianglesAreTheViewersUpToWinding)
{
    struct Case {
        const char *why;
        int n[3];
        float size[3];
        std::vector<unsigned char> voxels;
        unsigned char iso;
    } cases[] = {
        {"blobs, unequal voxel sizes", {30, 26, 21}, {1, 1, 1.5f}, MakeBlobs(30, 26, 21), 100},
        {"noise: the most triangles a cell has", {14, 11, 9}, {0.7f, 1.3f, 0.9f}, MakeNoise(14, 11, 9, 3), 128},
        {"a scan-like head", {40, 44, 38}, {1, 1, 1}, MakeHead(40, 44, 38, 1), 100},
        {"a mirrored axis", {20, 20, 20}, {-1, 1, 2}, MakeBlobs(20, 20, 20), 90},
        {"one row of cells", {2, 2, 70}, {1, 1, 1}, MakeNoise(2, 2, 70, 5), 128},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(c.n[0], c.n[1], c.n[2], c.voxels, c.size[0], c.size[1], c.size[2]);
        isovalue = c.iso;
        const std::vector<triple> viewer = viewer_triangles();
        ASSERT_FALSE(viewer.empty());
        const mesh m = export_mesh();
        EXPECT_EQ(mesh_triangles(m), viewer);
        // Welded: no two vertices at one position.
        std::vector<position> unique;
        for (long long v = 0; v < m.VertexCount(); v++)
            unique.push_back(at(m, (uint32_t)v));
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::unique(unique.begin(), unique.end()) - unique.begin(), m.VertexCount());
    }
}

TEST_F(SurfaceExport, TheSameMeshOnAnyThreadCount)
{
    set_grid(37, 29, 23, MakeHead(37, 29, 23, 2), 1, 1.2f, 0.8f);
    fill_threads = 1;
    const mesh one = export_mesh(true);
    for (int threads : {0, 3, 7}) {
        SCOPED_TRACE(threads);
        fill_threads = threads;
        const mesh other = export_mesh(true);
        EXPECT_EQ(other.positions, one.positions);
        EXPECT_EQ(other.indices, one.indices);
    }
}

// Each closed surface: every edge once each way, and the volume's sign says which side the
// triangles face.
TEST_F(SurfaceExport, ClosedSurfacesFaceFromAboveTowardBelow)
{
    const int n = 24;
    const double r = 7.3, ball_volume = 4.0 / 3 * M_PI * r * r * r;
    const double box = (n + 0.0) * n * n;  // capped, the surface closes half a voxel outside
    struct Case {
        const char *why;
        std::vector<unsigned char> voxels;
        float size[3];
        bool cap;
        double volume;  // voxel units; the ball's only roughly (8 %)
        long long pieces;
    } cases[] = {
        {"a bright ball faces outward", ball(n, r, 200, 10), {1, 1, 1}, false, ball_volume, 1},
        {"the same with anisotropic voxels", ball(n, r, 200, 10), {0.5f, 1, 2}, false, ball_volume, 1},
        {"mirrored along x: still outward", ball(n, r, 200, 10), {-1, 1, 1}, false, ball_volume, 1},
        {"mirrored along two axes", ball(n, r, 200, 10), {-1, -1, 1}, false, ball_volume, 1},
        {"a dark ball in a bright grid is a cavity", ball(n, r, 10, 200), {1, 1, 1}, false, -ball_volume, 1},
        {"capped: the grid less the cavity", ball(n, r, 10, 200), {1, 1, 1}, true, box - ball_volume, 2},
        {"capped bright ball: unchanged", ball(n, r, 200, 10), {1, 1, 1}, true, ball_volume, 1},
    };
    for (Case &c : cases)
        for (bool interpolated : {false, true}) {
            SCOPED_TRACE(c.why);
            SCOPED_TRACE(interpolated ? "interpolated" : "midpoints");
            set_grid(n, n, n, c.voxels, c.size[0], c.size[1], c.size[2]);
            const mesh m = export_mesh(c.cap, interpolated ? vertex_placement() : midpoints);
            EXPECT_EQ(unmatched_edges(m), 0);
            const double scale = std::fabs((double)c.size[0] * c.size[1] * c.size[2]);
            const double v = signed_volume(m) / scale;
            EXPECT_NEAR(v, c.volume, 0.08 * ball_volume) << v;
            const mesh_measures measured = MeasureMesh(m);
            EXPECT_EQ(measured.boundary_edges, 0);
            EXPECT_EQ(measured.pieces, c.pieces);
            EXPECT_NEAR(measured.volume, signed_volume(m), 1e-6 * std::fabs(signed_volume(m)));
        }
}

// A radial ramp 255 (1 - r / 48) about a centre, r in world units, rounded to whole
// values (a bright ball; `dark` flips it into a cavity): its true isosurface at isovalue
// 128 is the unrounded ramp at 128.5, the sphere r = 48 (1 - 128.5 / 255).
std::vector<unsigned char> radial_ramp(const int n[3], const float size[3], const double centre[3], bool dark)
{
    std::vector<unsigned char> v((size_t)n[0] * n[1] * n[2]);
    for (int z = 0; z < n[2]; z++)
        for (int y = 0; y < n[1]; y++)
            for (int x = 0; x < n[0]; x++) {
                const double d[3] = {x * size[0] - centre[0], y * size[1] - centre[1], z * size[2] - centre[2]};
                const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                const double f = std::max(0.0, 255 * (1 - r / 48));
                v[(size_t)x + n[0] * ((size_t)y + (size_t)n[1] * z)] = (unsigned char)std::lround(dark ? 255 - f : f);
            }
    return v;
}

// The exported vertices lie on the true surface and their normals are the true ones, on
// unit, unequal and mirrored voxels; the distances in units of the largest voxel size.
TEST_F(SurfaceExport, InterpolatedVerticesAndNormalsOnAnalyticFields)
{
    struct Case {
        const char *why;
        float size[3];
        bool dark;
        double off;                       // the centre's offset from the grid's, voxels
        double mean, most, mean_degrees;  // bounds: distance (voxels) and normal angle
    } cases[] = {
        // The rounding of the values alone turns central differences by about 2 degrees at an
        // edge's ends; interpolated over the corners around the vertex, by less (1.7 to 1.9).
        {"bright ball, unit voxels, at the grid's centre", {1, 1, 1}, false, 0, 0.04, 0.1, 2},
        {"bright ball, unit voxels, off centre", {1, 1, 1}, false, 0.21, 0.04, 0.11, 2},
        {"bright ball, unequal voxels", {0.8f, 1.25f, 1.5f}, false, 0.21, 0.04, 0.11, 2},
        {"bright ball, one axis mirrored", {-1, 1, 1.25f}, false, 0.21, 0.04, 0.11, 2},
        {"cavity, two axes mirrored", {1, -0.9f, -1.1f}, true, 0.21, 0.04, 0.11, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        int n[3];
        double centre[3];
        for (int a = 0; a < 3; a++) {
            n[a] = (int)std::ceil(64 / std::fabs(c.size[a]));
            centre[a] = ((n[a] - 1) / 2.0 + c.off * (a + 1)) * c.size[a];
        }
        set_grid(n[0], n[1], n[2], radial_ramp(n, c.size, centre, c.dark), c.size[0], c.size[1], c.size[2]);
        isovalue = c.dark ? 126 : 128;  // the dark ramp's 255 - f crosses 126.5 where f is 128.5
        const mesh m = export_mesh(false, vertex_placement());
        ASSERT_GT(m.VertexCount(), 1000);
        ASSERT_EQ(m.normals.size(), m.positions.size());
        const double radius = 48 * (1 - 128.5 / 255);
        const double unit = std::max({std::fabs(c.size[0]), std::fabs(c.size[1]), std::fabs(c.size[2])});
        double distance_sum = 0, most = 0, angle_sum = 0;
        long long facing_away = 0;
        for (long long v = 0; v < m.VertexCount(); v++) {
            double d[3], r = 0, dot = 0;
            for (int a = 0; a < 3; a++)
                d[a] = m.positions[3 * v + a] - centre[a], r += d[a] * d[a];
            r = std::sqrt(r);
            for (int a = 0; a < 3; a++)
                dot += m.normals[3 * v + a] * d[a] / r * (c.dark ? -1 : 1);
            distance_sum += std::fabs(r - radius) / unit;
            most = std::max(most, std::fabs(r - radius) / unit);
            angle_sum += std::acos(std::min(1.0, dot)) * 180 / M_PI;
            facing_away += dot <= 0;
        }
        const double mean = distance_sum / m.VertexCount(), mean_angle = angle_sum / m.VertexCount();
        EXPECT_LE(mean, c.mean);
        EXPECT_LE(most, c.most);
        EXPECT_LE(mean_angle, c.mean_degrees);
        EXPECT_EQ(facing_away, 0);
        // The winding's side is the normals' side: the enclosed volume's sign.
        EXPECT_GT(MeasureMesh(m).volume * (c.dark ? -1 : 1), 0);
    }
}

// A surface that crosses the whole grid is open at the grid's faces; the cap closes it half
// a voxel outside, and the closed volume is then the bright part's.
TEST_F(SurfaceExport, CapClosesASurfaceAcrossTheGrid)
{
    const int n[3] = {12, 10, 9};
    std::vector<unsigned char> voxels((size_t)n[0] * n[1] * n[2]);
    for (int z = 0; z < n[2]; z++)
        for (int i = 0; i < n[0] * n[1]; i++)
            voxels[(size_t)z * n[0] * n[1] + i] = z < 4 ? 200 : 0;  // bright below a plane between z = 3 and 4
    set_grid(n[0], n[1], n[2], voxels, 1, 2, 0.5f);
    const mesh open = export_mesh(false);
    EXPECT_GT(MeasureMesh(open).boundary_edges, 0);
    EXPECT_GT(unmatched_edges(open), 0);
    const mesh closed = export_mesh(true);
    EXPECT_EQ(unmatched_edges(closed), 0);
    const mesh_measures m = MeasureMesh(closed);
    EXPECT_EQ(m.boundary_edges, 0);
    EXPECT_EQ(m.pieces, 1);
    // From half a voxel below z = 0 to the plane at z = 3.5, half a voxel beyond x and y,
    // with the cap's edges cut at 45 degrees (the tetrahedra's midpoints): a little less than
    // the box.
    const double box = (n[0] * 1.0) * (n[1] * 2.0) * (4.0 * 0.5);
    EXPECT_GT(m.volume, 0.9 * box);
    EXPECT_LT(m.volume, box);
    EXPECT_DOUBLE_EQ(m.lo[0], -0.5);
    EXPECT_DOUBLE_EQ(m.lo[1], -1.0);
    EXPECT_DOUBLE_EQ(m.lo[2], -0.25);
    EXPECT_DOUBLE_EQ(m.hi[0], 11.5);
    EXPECT_DOUBLE_EQ(m.hi[2], 1.75);
}

TEST_F(SurfaceExport, AGridOfOneVoxelPlaneCappedIsClosed)
{
    set_grid(5, 4, 1, std::vector<unsigned char>(20, 200));
    const mesh m = export_mesh(true);
    EXPECT_GT(m.TriangleCount(), 0);
    EXPECT_EQ(unmatched_edges(m), 0);
    EXPECT_GT(signed_volume(m), 0);
    set_grid(5, 4, 1, std::vector<unsigned char>(20, 200));
    EXPECT_EQ(export_mesh(false).TriangleCount(), 0);  // no cells at all
}

TEST_F(SurfaceExport, LargestKeepsTheBiggerBall)
{
    const int n = 30;
    std::vector<unsigned char> voxels((size_t)n * n * n, 0);
    auto paint = [&](double cx, double cy, double cz, double r) {
        for (int z = 0; z < n; z++)
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
                        voxels[(size_t)x + n * ((size_t)y + n * z)] = 200;
    };
    paint(8.1, 8.2, 8.3, 5), paint(21.3, 20.9, 20.7, 7), paint(4.2, 25.1, 25.3, 1.5);
    set_grid(n, n, n, voxels);
    mesh m = export_mesh();
    largest_piece l = KeepLargestPiece(m);
    EXPECT_EQ(l.pieces, 3);
    const mesh_measures kept = MeasureMesh(m);
    EXPECT_EQ(kept.pieces, 1);
    EXPECT_EQ(kept.boundary_edges, 0);
    EXPECT_NEAR(kept.volume, 4.0 / 3 * M_PI * 343, 0.08 * 4.0 / 3 * M_PI * 343);
    EXPECT_GT(kept.lo[0], 13);  // the ball about (21, 21, 21)
    EXPECT_NEAR(l.kept_area, kept.area, 1e-6 * kept.area);
}

TEST_F(SurfaceExport, SimplifiedWithinItsBoundAndStillClosed)
{
    set_grid(40, 40, 40, ball(40, 15.5, 200, 0), 1, 1, 1.5f);
    const mesh full = export_mesh();
    for (double e : {0.25, 1.0}) {
        SCOPED_TRACE(e);
        mesh m = full;
        bounded_simplify s = SimplifyWithinBound(m, e, 4 * e + 1.5, 6);
        EXPECT_LT(s.result.triangles_after, s.result.triangles_before / 2);
        // Measured here again against the full surface, by the same rule.
        deviation d = MeasureDeviation(m, full, e, 4 * e + 1.5);
        EXPECT_GE(d.within, 0.999 * d.points);
        EXPECT_EQ(MeasureMesh(m).boundary_edges, 0);
        EXPECT_NEAR(MeasureMesh(m).volume, MeasureMesh(full).volume, 0.03 * MeasureMesh(full).volume);
    }
}

// Open borders are locked: the edge of a surface cut by the grid stays where it was.
TEST_F(SurfaceExport, SimplifyKeepsOpenEdges)
{
    set_grid(40, 40, 40, ball(40, 25, 200, 0));  // a ball larger than the grid: open at its faces
    mesh m = export_mesh();
    const mesh_measures before = MeasureMesh(m);
    ASSERT_GT(before.boundary_edges, 0);
    SimplifyMesh(m, 1.0);
    const mesh_measures after = MeasureMesh(m);
    EXPECT_LT(after.triangles, before.triangles / 2);
    EXPECT_EQ(after.boundary_edges, before.boundary_edges);
    for (int a = 0; a < 3; a++) {
        EXPECT_EQ(after.lo[a], before.lo[a]);
        EXPECT_EQ(after.hi[a], before.hi[a]);
    }
}

// The export's steps as it reports them, for the tool's lines: what each step did, the
// file's size and the measures of what was written. The grid reaches it as an argument.
TEST_F(SurfaceExport, ReportsItsStepsAndWritesTheFile)
{
    set_grid(20, 20, 20, ball(20, 6, 200, 0), 1, 1, 1);
    export_request r;
    r.grid = LoadedGrid(77);  // not the viewer's isovalue: the export takes the one it is given
    r.size[0] = sizex, r.size[1] = sizey, r.size[2] = sizez;
    const std::string path = temp_path("export.ply");
    r.output = path.c_str();
    r.format = FORMAT_PLY;
    r.largest = true;
    r.origin[0] = 100, r.origin[1] = -20, r.origin[2] = 0.5;
    std::string error;
    export_result e;
    bool ok = false;
    EXPECT_EQ(capture_stdout([&] { ok = ExportSurface(r, &e, &error); }), "") << "the tool prints, not the export";
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(e.kept_largest);
    EXPECT_EQ(e.largest.pieces, 1);
    EXPECT_EQ(e.largest.kept_area, e.largest.total_area);
    EXPECT_FALSE(e.simplified);
    ASSERT_TRUE(e.measured && e.written);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(e.bytes, (long long)bytes.str().size());
    EXPECT_EQ(e.measures.pieces, 1);
    EXPECT_EQ(e.measures.boundary_edges, 0);
    EXPECT_EQ(bytes.str().rfind("ply\nformat binary_little_endian 1.0\ncomment isosurf surface at isovalue 77\n", 0),
              0u);
    // The box moved by the origin: the ball's surface spans about 3.6 to 16.8 on each axis.
    EXPECT_NEAR(e.measures.lo[0], 100 + 3.5, 1.5);
    EXPECT_NEAR(e.measures.lo[1], -20 + 3.5, 1.5);
    EXPECT_NEAR(e.measures.hi[2], 0.5 + 16.5, 1.5);

    // Simplified and measured only: nothing written; the figures in voxel widths of 0.5.
    r.output = nullptr;
    r.largest = false;
    r.simplify = 1;
    r.size[0] = 0.5f, r.size[1] = -2, r.size[2] = 1;
    ASSERT_TRUE(ExportSurface(r, &e, &error)) << error;
    EXPECT_FALSE(e.kept_largest);
    EXPECT_TRUE(e.simplified);
    EXPECT_EQ(e.voxel_width, 0.5);
    EXPECT_EQ(e.reach, 2.0);
    EXPECT_LT(e.simplify.result.triangles_after, e.simplify.result.triangles_before);
    EXPECT_TRUE(e.measured);
    EXPECT_FALSE(e.written);
    EXPECT_EQ(e.measures.triangles, e.simplify.result.triangles_after);

    const std::string missing = temp_path("no-such-dir/x.glb");
    r.output = missing.c_str();
    r.format = FORMAT_GLB;
    r.simplify = 0;
    EXPECT_FALSE(ExportSurface(r, &e, &error));
    EXPECT_TRUE(e.measured);
    EXPECT_FALSE(e.written);
    EXPECT_EQ(error, "Could not open file '" + missing + "' for writing: No such file or directory");
}

} // namespace
