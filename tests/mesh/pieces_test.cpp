// Pieces: the largest one by area kept, the rest dropped with their vertices; vertices where pieces meet alone.
#include "mesh/mesh.h"

#include <map>
#include <tuple>

#include "mesh_fixtures.h"
#include "gtest/gtest.h"

namespace {

TEST(KeepLargestPiece, KeepsThePieceOfMostArea)
{
    // Three pieces: a box of area 6, a flat grid of area 16, a box of area 8.
    mesh m = joined(joined(box_mesh(0, 0, 0, 1, 1, 1), square_grid(4, 5)), box_mesh(20, 0, 0, 21, 1.5f, 1));
    largest_piece r = KeepLargestPiece(m);
    EXPECT_EQ(r.pieces, 3);
    EXPECT_DOUBLE_EQ(r.kept_area, 16);
    EXPECT_DOUBLE_EQ(r.total_area, 6 + 16 + 8);
    mesh_measures after = MeasureMesh(m);
    EXPECT_EQ(after.pieces, 1);
    EXPECT_EQ(after.vertices, 25);
    EXPECT_EQ(after.triangles, 32);
    EXPECT_EQ(after.lo[2], 5);
    // The kept vertices keep their order: the grid's own.
    EXPECT_EQ(m.positions, square_grid(4, 5).positions);
    EXPECT_EQ(m.indices, square_grid(4, 5).indices);

    mesh empty;
    EXPECT_EQ(KeepLargestPiece(empty).pieces, 0);
}

// m with vertices at the same position made one, as a reader that welds by position would.
mesh welded(const mesh &m)
{
    std::map<std::tuple<float, float, float>, uint32_t> at;
    mesh w;
    std::vector<uint32_t> to(m.VertexCount());
    for (long long v = 0; v < m.VertexCount(); v++) {
        const float *p = &m.positions[3 * v];
        auto found = at.emplace(std::make_tuple(p[0], p[1], p[2]), (uint32_t)w.VertexCount());
        if (found.second)
            w.positions.insert(w.positions.end(), p, p + 3);
        to[v] = found.first->second;
    }
    for (uint32_t v : m.indices)
        w.indices.push_back(to[v]);
    return w;
}

TEST(CountNonmanifoldVertices, PiecesMeetingAtAVertexAlone)
{
    mesh bowtie;  // two triangles that share one corner and no edge
    bowtie.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, 0};
    bowtie.indices = {0, 1, 2, 0, 3, 4};
    mesh fan = bowtie;  // the same corner, the gap between the two closed by two triangles
    fan.indices.insert(fan.indices.end(), {0, 2, 3, 0, 4, 1});
    struct {
        const char *why;
        mesh m;
        long long pinched, pieces;
    } cases[] = {
        {"a closed box", box_mesh(0, 0, 0, 1, 1, 1), 0, 1},
        {"an open grid: its border vertices are one fan each", square_grid(3, 0), 0, 1},
        {"two triangles at one corner", bowtie, 1, 1},
        {"the same corner in one fan", fan, 0, 1},
        {"two boxes welded at one corner", welded(joined(box_mesh(0, 0, 0, 1, 1, 1), box_mesh(1, 1, 1, 2, 2, 2))), 1, 1},
        {"two boxes apart", joined(box_mesh(0, 0, 0, 1, 1, 1), box_mesh(3, 3, 3, 4, 4, 4)), 0, 2},
        {"no triangles", mesh(), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(CountNonmanifoldVertices(c.m), c.pinched);
        EXPECT_EQ(MeasureMesh(c.m).pieces, c.pieces);  // by shared vertices: a pinch joins
    }
}

} // namespace
