// Pieces: the largest one by area kept, the rest dropped with their vertices.
#include "mesh/mesh.h"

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

} // namespace
