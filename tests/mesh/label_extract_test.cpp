// Label interfaces and each label's mesh cut from them, on small label volumes written here:
// every mesh closed, manifold and wound outward, each voxel's centre inside its own label's
// mesh alone, neighbours' triangles shared exactly and opposite, a volume of two labels the
// isosurface of one against the other.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "export/surface_export.h"
#include "gtest/gtest.h"
#include "mesh/labels.h"
#include "mesh/point.h"
#include "mesh_fixtures.h"

namespace {

// Builds small label volumes from lambdas, extracts their label interfaces, cuts those into one
// mesh per label and checks the result against independent measurements. Most tests walk the whole
// fixture list and go from volume to ExtractLabelInterfaces to CutLabelMeshes, then judge the
// meshes by edge counts, signed volume and winding numbers, or by looking triangles up by their
// exact corner positions. Others compare with ExtractMesh, with a cut of only some labels, or with
// a brute-force distance search. Some tests pick a fixture by its index, so the order of the list
// matters: new ones belong at its end.
struct label_volume {
    long long nx, ny, nz;
    std::vector<unsigned char> v;
    // x runs fastest, then y, then z: in an 8 by 6 by 6 volume, voxel (1, 2, 3) is at 1 + 8 * (2 +
    // 6 * 3) = 161. The method is not const, so tests holding a const volume index v themselves
    // with the same formula.
    unsigned char &at(long long x, long long y, long long z) { return v[(size_t)(x + nx * (y + ny * z))]; }
};

label_volume MakeVolume(long long nx, long long ny, long long nz,
                        const std::function<unsigned char(long long, long long, long long)> &f)
{
    label_volume l{nx, ny, nz, std::vector<unsigned char>((size_t)(nx * ny * nz))};
    for (long long z = 0; z < nz; z++)
        for (long long y = 0; y < ny; y++)
            for (long long x = 0; x < nx; x++)
                l.at(x, y, z) = f(x, y, z);
    return l;
}

struct fixture {
    const char *why;
    label_volume volume;
};

// The fixtures every check below runs on.
std::vector<fixture> Fixtures()
{
    std::vector<fixture> f;
    // Label 3 fills x 1 to 3 and label 9 x 4 to 6, both over y and z 1 to 4, which leaves one
    // layer of background on every side.
    f.push_back({"two touching boxes", MakeVolume(8, 6, 6, [](long long x, long long y, long long z) {
                     return (unsigned char)(y < 1 || y > 4 || z < 1 || z > 4 || x < 1 || x > 6 ? 0 : x < 4 ? 3 : 9);
                 })});
    f.push_back({"a ball cut into octants inside a shell", MakeVolume(12, 12, 12, [](long long x, long long y, long long z) {
                     // The centre lies between grid points, so no offset is zero and every voxel
                     // falls clearly in one octant. Even the nearest voxels of the grid's faces
                     // are 5.5 away, past the 5.2 limit, so the shape never touches the border.
                     const double dx = x - 5.5, dy = y - 5.5, dz = z - 5.5, r = std::sqrt(dx * dx + dy * dy + dz * dz);
                     if (r > 5.2)
                         return (unsigned char)0;
                     if (r > 3.6)
                         return (unsigned char)9;
                     // The three signs form a number from 0 to 7, and adding 1 keeps clear of the
                     // background: voxel (6, 5, 6) has offsets 0.5, -0.5, 0.5 and gets 1 + 1 + 0 +
                     // 4 = 6. The shell's 9 is the next free label.
                     return (unsigned char)(1 + (dx > 0) + 2 * (dy > 0) + 4 * (dz > 0));
                 })});
    f.push_back({"labels that touch the grid's faces", MakeVolume(5, 4, 3, [](long long x, long long y, long long) {
                     // There is no background voxel here, so each mesh can only close by being
                     // capped where the grid ends. Label 200 is above 127 and would turn negative
                     // if it passed through a signed char.
                     return (unsigned char)(x < 2 ? 1 : y < 2 ? 2 : 200);
                 })});
    f.push_back({"a one-voxel label inside another", MakeVolume(3, 3, 3, [](long long x, long long y, long long z) {
                     // Label 4 needs a second surface around the hole that label 5 fills. At the
                     // middle voxel the two surfaces' windings must cancel to 0 for label 4.
                     return (unsigned char)(x == 1 && y == 1 && z == 1 ? 5 : 4);
                 })});
    f.push_back({"a one-voxel volume", MakeVolume(1, 1, 1, [](long long, long long, long long) { return (unsigned char)7; })});
    f.push_back({"a mosaic of five labels, every pattern of a tetrahedron",
                 MakeVolume(7, 6, 5, [](long long x, long long y, long long z) {
                     // A fixed hash of the coordinates gives the same scattered labels on every
                     // run. The products are computed in long long and only then cut to unsigned,
                     // where the multiplication below may wrap without harm.
                     unsigned h = (unsigned)(x * 73856093 ^ y * 19349663 ^ z * 83492791);
                     h ^= h >> 13, h *= 0x5bd1e995, h ^= h >> 15;
                     return (unsigned char)(h % 5);
                 })});
    // The empty case: no label is present, so every mesh must come out without triangles.
    f.push_back({"no label at all", MakeVolume(3, 2, 2, [](long long, long long, long long) { return (unsigned char)0; })});
    return f;
}

std::vector<mesh> CutAll(const label_interfaces &s)
{
    bool all[256];
    // Label 0 is asked for as well, and the first test expects its mesh to be empty even so. The
    // result is indexed directly by label, 0 to 255.
    std::fill(all, all + 256, true);
    std::vector<mesh> meshes;
    CutLabelMeshes(s, all, meshes);
    return meshes;
}

// A triangle by its corners' positions, turned to start at its smallest corner.
using corner = std::array<float, 3>;
using placed_triangle = std::array<corner, 3>;
// Gives a triangle one form however its corners are numbered, so that two meshes can be compared
// by exact float positions. With reversed set, the corners are read in the order 0, 2, 1, which is
// the same triangle seen from its other side.
placed_triangle Placed(const mesh &m, long long t, bool reversed)
{
    placed_triangle p;
    for (int k = 0; k < 3; k++) {
        const int c = reversed && k > 0 ? 3 - k : k;
        for (int i = 0; i < 3; i++)
            p[k][i] = m.positions[3 * m.indices[3 * t + c] + i];
    }
    // Rotating keeps the cyclic order, and with it the winding; sorting would lose it. For corners
    // A < B < C, the triangle (B, C, A) becomes (A, B, C), while (B, A, C) becomes (A, C, B).
    std::rotate(p.begin(), std::min_element(p.begin(), p.end()), p.end());
    return p;
}

TEST(LabelMeshes, ClosedManifoldOutwardAndEachVoxelInsideItsOwnLabelAlone)
{
    // With unit voxels a grid point's position equals its indices, which lets the loops below pass
    // x, y and z straight to WindingNumber.
    const float size[3] = {1, 1, 1};
    for (const fixture &f : Fixtures()) {
        SCOPED_TRACE(f.why);
        const label_volume &l = f.volume;
        const label_interfaces s = ExtractLabelInterfaces(l.v.data(), l.nx, l.ny, l.nz, size);
        const std::vector<mesh> meshes = CutAll(s);
        for (int label = 0; label < 256; label++) {
            const bool present = label > 0 && std::count(l.v.begin(), l.v.end(), (unsigned char)label) > 0;
            ASSERT_EQ(meshes[label].TriangleCount() > 0, present) << "label " << label;
            if (!present)
                continue;
            const mesh_measures m = MeasureMesh(meshes[label]);
            EXPECT_EQ(m.boundary_edges, 0) << "label " << label;
            EXPECT_EQ(m.nonmanifold_edges, 0) << "label " << label;
            // The signed volume is positive only if the triangles face outward overall, which the
            // edge counts cannot tell.
            EXPECT_GT(m.volume, 0) << "label " << label;
            ASSERT_EQ(meshes[label].normals.size(), meshes[label].positions.size());
        }
        for (long long z = 0; z < l.nz; z++)
            for (long long y = 0; y < l.ny; y++)
                for (long long x = 0; x < l.nx; x++) {
                    const double p[3] = {(double)x, (double)y, (double)z};
                    // A background voxel has own equal to 0, which matches none of the labels
                    // tried, so every mesh must give it a winding of 0.
                    const int own = l.v[(size_t)(x + l.nx * (y + l.ny * z))];
                    for (int label = 1; label < 256; label++)
                        if (meshes[label].TriangleCount() > 0) {
                            const double w = WindingNumber(meshes[label], p);
                            EXPECT_NEAR(w, label == own ? 1.0 : 0.0, 1e-6)
                                << "voxel " << x << "," << y << "," << z << " against label " << label;
                        }
                }
    }
}

TEST(LabelMeshes, NeighboursShareEachTriangleExactlyWoundOppositeWays)
{
    const float size[3] = {0.5f, 1, 2};
    for (const fixture &f : Fixtures()) {
        SCOPED_TRACE(f.why);
        const label_volume &l = f.volume;
        const label_interfaces s = ExtractLabelInterfaces(l.v.data(), l.nx, l.ny, l.nz, size);
        const std::vector<mesh> meshes = CutAll(s);
        // Every interface triangle once; every label mesh's triangle is one of them, as it is
        // (its label behind) or reversed (in front), and no triangle is in more than two meshes.
        std::map<placed_triangle, int> interfaces;
        for (long long t = 0; t < s.TriangleCount(); t++) {
            ASSERT_NE(s.front[t], s.back[t]);
            placed_triangle p;
            for (int k = 0; k < 3; k++)
                for (int i = 0; i < 3; i++)
                    p[k][i] = s.positions[3 * s.indices[3 * t + k] + i];
            // The key must take the same form as Placed gives, or the lookups below would miss.
            std::rotate(p.begin(), std::min_element(p.begin(), p.end()), p.end());
            EXPECT_TRUE(interfaces.emplace(p, (int)t).second) << "an interface triangle twice";
        }
        std::vector<int> seen(s.TriangleCount(), 0);
        for (int label = 1; label < 256; label++)
            for (long long t = 0; t < meshes[label].TriangleCount(); t++) {
                auto as_is = interfaces.find(Placed(meshes[label], t, false));
                auto reversed = interfaces.find(Placed(meshes[label], t, true));
                if (as_is != interfaces.end()) {
                    EXPECT_EQ(s.back[as_is->second], label);
                    seen[as_is->second]++;
                } else {
                    ASSERT_NE(reversed, interfaces.end()) << "label " << label << " has a triangle of no interface";
                    EXPECT_EQ(s.front[reversed->second], label);
                    seen[reversed->second]++;
                }
            }
        // A triangle between labels 3 and 9 must be seen twice, one between label 3 and the
        // background once, as the background has no mesh in this count.
        for (long long t = 0; t < s.TriangleCount(); t++)
            EXPECT_EQ(seen[t], (s.front[t] != 0) + (s.back[t] != 0)) << "triangle " << t;
        // The background counts as a label met: in the one-voxel volume each vertex meets 7 and 0,
        // which makes 2. Four is the most that the corners of one tetrahedron can bring together.
        for (long long v = 0; v < s.VertexCount(); v++)
            EXPECT_TRUE(s.labels_met[v] >= 2 && s.labels_met[v] <= 4) << "vertex " << v;
    }
}

TEST(LabelMeshes, TwoLabelsGiveTheIsosurfaceOfOneAgainstTheOther)
{
    const float size[3] = {1, 0.75f, 1.5f};
    const label_volume l = Fixtures()[1].volume;  // the ball, as one label against the background
    std::vector<unsigned char> binary(l.v.size());
    for (size_t i = 0; i < l.v.size(); i++)
        binary[i] = l.v[i] ? 6 : 0;
    const label_interfaces s = ExtractLabelInterfaces(binary.data(), l.nx, l.ny, l.nz, size);
    const mesh ours = CutAll(s)[6];
    // The steps 1, nx and nx * ny between neighbours along x, y and z describe the same layout as
    // the label volume: 1, 12 and 144 here.
    const surface_grid g{binary.data(), l.nx, l.ny, l.nz, 1, l.nx, l.nx * l.ny, 0, CAP_ALL};
    vertex_placement how;
    // Triangles are compared by exact position, so both extractions must place their vertices by
    // the same rule.
    how.midpoints = true;
    how.normals = false;
    const mesh iso = ExtractMesh(g, size, how);
    ASSERT_EQ(ours.TriangleCount(), iso.TriangleCount());
    std::vector<placed_triangle> a, b;
    for (long long t = 0; t < ours.TriangleCount(); t++)
        a.push_back(Placed(ours, t, false)), b.push_back(Placed(iso, t, false));
    // The two extractions may list their triangles in different orders, so both lists are sorted.
    // Neither was reversed, so the winding has to agree too.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b);
}

TEST(LabelMeshes, MirroringSizesKeepsEveryMeshWoundOutward)
{
    // One negative size mirrors the positions, which turns each triangle inside out unless its
    // corner order is swapped as well. The sign of the volume below shows whether it was.
    const float size[3] = {-1, 1, 1};
    const label_volume l = Fixtures()[5].volume;
    const std::vector<mesh> meshes = CutAll(ExtractLabelInterfaces(l.v.data(), l.nx, l.ny, l.nz, size));
    // The mosaic's labels are remainders modulo 5, so 1 to 4 are all those that have a mesh.
    for (int label = 1; label < 5; label++) {
        const mesh_measures m = MeasureMesh(meshes[label]);
        EXPECT_EQ(m.boundary_edges, 0);
        EXPECT_GT(m.volume, 0) << "label " << label;
    }
}

TEST(LabelMeshes, SomeLabelsCutAsTheWholeSceneCutsThem)
{
    const float size[3] = {1, 1, 1};
    const label_volume l = Fixtures()[1].volume;
    const label_interfaces s = ExtractLabelInterfaces(l.v.data(), l.nx, l.ny, l.nz, size);
    const std::vector<mesh> all = CutAll(s);
    bool wanted[256] = {};
    // An octant of the ball and the shell around it, which touch, so they share triangles while
    // other neighbours of both are left out.
    wanted[3] = wanted[9] = true;
    std::vector<mesh> some;
    CutLabelMeshes(s, wanted, some);
    for (int label = 0; label < 256; label++) {
        SCOPED_TRACE(label);
        EXPECT_EQ(some[label].TriangleCount(), wanted[label] ? all[label].TriangleCount() : 0);
        if (wanted[label]) {
            // Comparing the arrays themselves requires the same vertex numbering and triangle
            // order, whichever other labels are cut alongside.
            EXPECT_EQ(some[label].positions, all[label].positions);
            EXPECT_EQ(some[label].indices, all[label].indices);
        }
    }
}

} // namespace

// Each triangle's clearance, known from its tetrahedron's case, is its distance to the nearest
// voxel grid point (in voxel units, up to the reach), as measured from its placed corners, on
// every fixture and on voxels that are neither cubes nor the right way round.
TEST(LabelInterfaces, EachTrianglesClearanceIsItsDistanceToTheNearestGridPoint)
{
    const float size[3] = {0.7f, -1.3f, 2.0f};
    for (const fixture &f : Fixtures()) {
        SCOPED_TRACE(f.why);
        const label_interfaces s = ExtractLabelInterfaces(f.volume.v.data(), f.volume.nx, f.volume.ny, f.volume.nz, size);
        ASSERT_EQ((long long)s.clearance.size(), s.TriangleCount());
        for (long long t = 0; t < s.TriangleCount(); t++) {
            point c[3];
            for (int k = 0; k < 3; k++) {
                const float *p = &s.positions[3 * (size_t)s.indices[3 * t + k]];
                // Dividing by the signed size returns to voxel units and undoes the mirroring in
                // y, so grid points are whole numbers again.
                c[k] = {p[0] / size[0], p[1] / size[1], p[2] / size[2]};
            }
            // Starting from the squared reach caps the result, as the stored clearance is capped.
            // The search stays in squares and takes one root at the end.
            double nearest = label_clearance_reach * label_clearance_reach;
            // The search goes one layer past the grid on each side, since a surface capping a
            // label at the grid's face has grid points on its outer side too.
            for (long long z = -1; z <= f.volume.nz; z++)
                for (long long y = -1; y <= f.volume.ny; y++)
                    for (long long x = -1; x <= f.volume.nx; x++)
                        nearest = std::min(nearest, DistanceSquared({(double)x, (double)y, (double)z}, c[0], c[1], c[2]));
            ASSERT_NEAR(s.clearance[t], std::sqrt(nearest), 1e-5) << "triangle " << t;
        }
    }
}
