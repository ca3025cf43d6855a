// A label scene in the viewer's arrays: which labels an isovalue shows, every triangle's three
// corners in label order, and each label's run in its colour.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mesh/label_arrays.h"
#include "surface/arrays.h"
#include "test_support.h"

namespace {

// Two boxes of stored labels 1 and 2 in a 12^3 grid; the table names stored 1 the value 40
// (its own colour) and stored 3, which has no voxel, the value 50.
struct two_boxes {
    // Zero is the background: the scene built from this grid has two labels, though most voxels
    // hold 0.
    std::vector<unsigned char> voxels = std::vector<unsigned char>(12 * 12 * 12, 0);
    label_table table;
    label_scene scene;
    two_boxes()
    {
        // Filled voxels run over x 2 to 9 and y and z 3 to 8, clear of the grid's border. Stored 1
        // takes x 2 to 5 and stored 2 takes x 6 to 9, so the boxes touch between x = 5 and x = 6.
        for (int z = 3; z < 9; z++)
            for (int y = 3; y < 9; y++)
                for (int x = 2; x < 10; x++)
                    voxels[(z * 12 + y) * 12 + x] = x < 6 ? 1 : 2;
        label_entry first;
        first.stored = 1, first.value = 40, first.name = "first", first.named = true;
        first.rgb[0] = 10, first.rgb[1] = 20, first.rgb[2] = 30, first.coloured = true;
        label_entry empty;
        empty.stored = 3, empty.value = 50;
        table.entries = {first, empty};
        const float size[3] = {1, 1, 2};
        scene = BuildLabelScene(voxels.data(), 12, 12, 12, size, table, nullptr, label_smoothing_iterations);
    }
};

TEST(LabelArrays, TheIsovaluePicksEveryLabelOneOrNone)
{
    const two_boxes b;
    const struct {
        // Wide enough for 40 + 2^32 = 4294967336, whose low 32 bits alone would read as 40 and
        // wrongly match stored 1.
        long long value;
        // A stored label, not a value or a place in the scene; 0 means every label and -1 none.
        // FillArraysWithLabels takes the same three forms.
        int shown;
        const char *why;
    } cases[] = {
        {0, 0, "0: every label"},
        {40, 1, "the value the table gives stored 1"},
        {2, 2, "stored 2 has no entry: its value is its own"},
        {1, -1, "stored 1's own number is not its value"},
        {50, -1, "a value of the table whose label has no voxel"},
        {99, -1, "a value no label has"},
        {40 + (1LL << 32), -1, "past 32 bits: not cut to the value 40"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LabelsShownAt(b.table, b.scene, c.value), c.shown) << c.why;
}

TEST(LabelArrays, EveryCornerOfTheShownLabelsInTheirColours)
{
    const two_boxes b;
    ASSERT_EQ(b.scene.labels.size(), 2u);
    std::vector<label_run> runs;
    // The fill writes the shared arrays and num_vertices_in_array, so everything checked against
    // this scene must come before the next fill below.
    FillArraysWithLabels(b.scene, 0, &runs);
    const mesh &m1 = b.scene.labels[0].surface, &m2 = b.scene.labels[1].surface;
    ASSERT_EQ(num_vertices_in_array, 3 * (m1.TriangleCount() + m2.TriangleCount()));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, 0);
    EXPECT_EQ(runs[0].count, 3 * m1.TriangleCount());
    EXPECT_EQ(runs[1].first, runs[0].count);
    // The colours are copied into vectors because EXPECT_EQ on raw arrays would compare their
    // addresses.
    EXPECT_EQ(std::vector<int>(runs[0].rgb, runs[0].rgb + 3), (std::vector<int>{10, 20, 30})) << "the table's colour";
    EXPECT_EQ(std::vector<int>(runs[1].rgb, runs[1].rgb + 3),
              std::vector<int>(b.scene.labels[1].label.rgb, b.scene.labels[1].label.rgb + 3)) << "the palette's";
    // Run positions count vertices, and each vertex is three floats, hence the factor 3 on both
    // sides. If corner v has index 7, its floats start at 21 in the mesh, while in the arrays they
    // start at 3 * (first + v). The 12 bytes are one vertex's three floats, compared bit for bit.
    for (long long v = 0; v < 3 * m2.TriangleCount(); v++) {  // the second label's corners, in order
        const size_t at = 3 * (size_t)m2.indices[v];
        EXPECT_EQ(memcmp(vertices + 3 * (runs[1].first + v), &m2.positions[at], 12), 0) << "vertex " << v;
        EXPECT_EQ(memcmp(normals + 3 * (runs[1].first + v), &m2.normals[at], 12), 0) << "normal " << v;
    }

    // The same runs vector is passed again without clearing: one run starting at 0 shows that the
    // fill replaces the old list.
    FillArraysWithLabels(b.scene, 2, &runs);
    EXPECT_EQ(num_vertices_in_array, 3 * m2.TriangleCount()) << "stored 2 alone";
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 0);
    FillArraysWithLabels(b.scene, -1, &runs);
    EXPECT_EQ(num_vertices_in_array, 0) << "none";
    EXPECT_TRUE(runs.empty());
}

// A grid of three labels, x fastest: a box of stored 1, a ball of stored 2 beside it, and a
// slab of stored 3 one voxel thick at x = 5, which every even step leaves out.
struct three_labels {
    long long nx = 37, ny = 30, nz = 25;
    // The length repeats nx, ny and nz as literals, so a change to one of them must be made here
    // too.
    std::vector<unsigned char> voxels = std::vector<unsigned char>(37 * 30 * 25, 0);
    label_table table;
    const float size[3] = {1, 1.5f, 2};
    three_labels()
    {
        for (long long z = 0; z < nz; z++)
            for (long long y = 0; y < ny; y++)
                for (long long x = 0; x < nx; x++) {
                    unsigned char &v = voxels[(size_t)((z * ny + y) * nx + x)];
                    // The three shapes share no voxel, so the order of these branches does not
                    // matter: the slab is at x = 5, the box spans x 8 to 17 and the ball x 20 to
                    // 34.
                    if (x == 5 && y > 3 && y < 26 && z > 3 && z < 21)
                        v = 3;
                    else if (x >= 8 && x < 18 && y >= 6 && y < 24 && z >= 4 && z < 20)
                        v = 1;
                    else if ((x - 27) * (x - 27) + (y - 15) * (y - 15) + (z - 12) * (z - 12) <= 49)
                        v = 2;
                }
    }
    // The scene of every step-th voxel, strided here by hand.
    label_scene Strided(int step) const
    {
        // Counts the samples 0, step, 2 * step and so on that stay inside the grid. Step 2 gives
        // 19 x 15 x 13, the last x sample being 2 * 18 = 36 = nx - 1.
        const long long w = (nx - 1) / step + 1, h = (ny - 1) / step + 1, d = (nz - 1) / step + 1;
        std::vector<unsigned char> coarse;
        for (long long z = 0; z < d; z++)
            for (long long y = 0; y < h; y++)
                for (long long x = 0; x < w; x++)
                    coarse.push_back(voxels[(size_t)((step * z * ny + step * y) * nx + step * x)]);
        // Voxel sizes grow with the step so the coarse surface keeps its place and scale: sample 3
        // at step 2 is voxel 6, at 6 along x either way.
        const float coarse_size[3] = {step * size[0], step * size[1], step * size[2]};
        return BuildLabelScene(coarse.data(), w, h, d, coarse_size, table, nullptr, label_smoothing_iterations);
    }
};

TEST(LabelArrays, LighterSceneIsTheSceneOfEveryStepthVoxelThatFits)
{
    const three_labels g;
    const label_scene whole = BuildLabelScene(g.voxels.data(), g.nx, g.ny, g.nz, g.size, g.table, nullptr,
                                              label_smoothing_iterations);
    ASSERT_EQ(whole.labels.size(), 3u);
    const long long full = ShownLabelTriangles(whole, 0);
    const struct {
        // The most triangles the lighter scene may have. At a fifth of full, a count falling with
        // the square of the step points to a step near 2.24, the square root of 5.
        long long most;
        const char *why;
    } cases[] = {
        {full, "room for all: the finest coarser grid"},
        {full / 5, "the estimate from the square of the step"},
        {full / 30, "a few hundred triangles: a coarse grid"},
        {0, "nothing fits: the coarsest grid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        label_scene lighter;
        const int step = BuildLighterLabelScene(g.voxels.data(), g.nx, g.ny, g.nz, g.size, g.table,
                                                label_smoothing_iterations, full, c.most, &lighter);
        // Strided divides by the step, so a zero must stop the test here.
        ASSERT_GE(step, 2);
        // The shortest axis has 25 voxels: step 24 samples z = 0 and 24, while step 25 would leave
        // a single sample.
        ASSERT_LE(step, 24) << "two samples on the shortest axis";
        const label_scene expected = g.Strided(step);
        ASSERT_EQ(lighter.labels.size(), expected.labels.size());
        for (size_t l = 0; l < lighter.labels.size(); l++) {
            EXPECT_EQ(lighter.labels[l].label.stored, expected.labels[l].label.stored);
            EXPECT_EQ(lighter.labels[l].surface.positions, expected.labels[l].surface.positions) << "nearest voxels";
            EXPECT_EQ(lighter.labels[l].surface.indices, expected.labels[l].surface.indices);
            // Of the steps allowed here, 5 alone samples x = 5, so a case that settled on step 5
            // would keep the slab and fail this check.
            EXPECT_NE(lighter.labels[l].label.stored, 3) << "the slab lies between the samples of even steps";
        }
        const long long triangles = ShownLabelTriangles(lighter, 0);
        // With room for 0 triangles the coarsest grid is returned even though it does not fit, so
        // the limit is not checked.
        if (c.most > 0) {
            EXPECT_LE(triangles, c.most);
        }
        // Shows that no finer step was passed over. Step 2 is left out because the step before it
        // is the whole grid, which in the first case has exactly c.most triangles and so is not
        // above it.
        if (step > 2) {
            EXPECT_GT(ShownLabelTriangles(g.Strided(step - 1), 0), c.most) << "the step before fits too";
        }
    }
}

} // namespace
