// Simplifying a label volume's interfaces: far fewer triangles, every label's mesh still
// closed, whole and within the bound of its full surface both ways, the junctions kept.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "mesh/labels.h"

// A ball in four quarter labels inside a shell label, on anisotropic voxels, and two boxes
// side by side: two-, three- and four-label junctions, interfaces against the background and
// between labels, reduced at two bounds.
TEST(SimplifyLabelInterfaces, KeepsEveryLabelClosedAndWithinTheBound)
{
    // Each row makes one volume of n voxels a side. The lambdas capture nothing, so they convert
    // to plain function pointers and the table can be static.
    struct simplify_case {
        const char *why;
        int n;
        float size[3];
        int (*label)(int, int, int);
        double bound;  // world units
    };
    static const simplify_case cases[] = {
        {"a ball in quarters inside a shell", 28, {1, 1, 1}, [](int x, int y, int z) {
             // The squared radii give a ball of radius 9 in a shell of radius 12. Voxel (14, 13,
             // 13) has r2 = 0.36 + 0.49 + 0.04 = 0.89 and gets label 1 + 1 + 0 = 2.
             const double r2 = (x - 13.4) * (x - 13.4) + (y - 13.7) * (y - 13.7) + (z - 13.2) * (z - 13.2);
             return r2 < 81 ? 1 + (x > 13) + 2 * (y > 13) : r2 < 144 ? 5 : 0;
         }, 0.5},
        {"the same at a tighter bound, on anisotropic voxels", 28, {1, 0.7f, 1.3f}, [](int x, int y, int z) {
             const double r2 = (x - 13.4) * (x - 13.4) + (y - 13.7) * (y - 13.7) + (z - 13.2) * (z - 13.2);
             return r2 < 81 ? 1 + (x > 13) + 2 * (y > 13) : r2 < 144 ? 5 : 0;
         }, 0.25},
        {"two boxes side by side", 20, {1, 1, 1}, [](int x, int y, int z) {
             // Label 1 fills x 3 to 9 and label 2 x 10 to 16, both over y and z 4 to 15, so they
             // share one flat face whose rim meets the background.
             return y > 3 && y < 16 && z > 3 && z < 16 ? x > 2 && x < 10 ? 1 : x >= 10 && x < 17 ? 2 : 0 : 0;
         }, 0.5},
    };
    for (const simplify_case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> labels((size_t)c.n * c.n * c.n);
        for (int z = 0; z < c.n; z++)
            for (int y = 0; y < c.n; y++)
                for (int x = 0; x < c.n; x++)
                    labels[((size_t)z * c.n + y) * c.n + x] = (unsigned char)c.label(x, y, z);
        label_interfaces full = ExtractLabelInterfaces(labels.data(), c.n, c.n, c.n, c.size);
        // Smoothing comes before the copy, so both sets start from the same positions and the
        // junctions can be compared exactly.
        SmoothLabelInterfaces(full, c.size, label_smoothing_iterations);
        label_interfaces reduced = full;
        // Distances are looked for up to four times the bound, 2 for a bound of 0.5, which leaves
        // room to tell a breach from a distance within it.
        const double reach = 4 * c.bound;
        const label_simplify_result r = SimplifyLabelInterfaces(reduced, c.bound, reach);
        EXPECT_EQ(r.triangles_before, full.TriangleCount());
        EXPECT_EQ(r.triangles_after, reduced.TriangleCount());
        EXPECT_LT(reduced.TriangleCount(), full.TriangleCount() / 2);
        EXPECT_EQ(r.kept_full, 0);
        EXPECT_LE(r.measured, c.bound);

        // Every junction vertex kept, exactly where it was.
        std::set<std::tuple<float, float, float>> kept;
        // Vertices are looked up by position, because their numbers need not survive the
        // reduction.
        for (long long v = 0; v < reduced.VertexCount(); v++)
            kept.insert({reduced.positions[3 * v], reduced.positions[3 * v + 1], reduced.positions[3 * v + 2]});
        for (long long v = 0; v < full.VertexCount(); v++) {
            // Vertices where only two labels meet lie inside an interface and may be removed.
            if (full.labels_met[v] < 3)
                continue;
            ASSERT_TRUE(kept.count({full.positions[3 * v], full.positions[3 * v + 1], full.positions[3 * v + 2]}))
                << "junction vertex " << v;
        }

        bool wanted[256] = {};
        for (int l = 1; l < 256; l++)
            wanted[l] = true;
        std::vector<mesh> full_meshes, reduced_meshes;
        CutLabelMeshes(full, wanted, full_meshes);
        CutLabelMeshes(reduced, wanted, reduced_meshes);
        for (int l = 1; l < 256; l++) {
            if (full_meshes[l].indices.empty())
                continue;
            SCOPED_TRACE(l);
            const mesh_measures a = MeasureMesh(full_meshes[l]), b = MeasureMesh(reduced_meshes[l]);
            EXPECT_EQ(b.boundary_edges, 0);
            EXPECT_EQ(b.nonmanifold_edges, 0);
            // A reduction that dropped, split or joined parts could still leave every edge closed,
            // so the pieces are counted too.
            EXPECT_EQ(b.pieces, a.pieces);
            // Two sheets touching at a single point pass the edge checks and show up only here.
            EXPECT_EQ(CountNonmanifoldVertices(reduced_meshes[l]), 0);
            // Both directions are needed: a reduced mesh that lost a bump could still lie close to
            // the full one everywhere, and only the full mesh's vertices measured back against it
            // would show the loss.
            std::vector<float> ahead = MeasureSampleDistances(reduced_meshes[l], full_meshes[l], reach);
            std::vector<float> back = MeasureDistances(full_meshes[l].positions.data(), full_meshes[l].VertexCount(),
                                                       reduced_meshes[l], reach);
            const deviation d = SummariseDistances(ahead, c.bound), e = SummariseDistances(back, c.bound);
            // Equal counts mean that every single distance, not just their average, is within the
            // bound.
            EXPECT_EQ(d.within, d.points);
            EXPECT_EQ(e.within, e.points);
        }
    }
}
