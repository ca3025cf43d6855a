// COUNT, the first pass of a stream that writes a file: what a sub-slab's welded surface
// holds, taken from its bit grid alone, so that every sub-slab's place in the output is known
// before any of it is made.
#pragma once

#include "surface/surface_walk.h"

// A bit grid's crossed edges: its lattice edges along x, y, z and the diagonals (1,1,0),
// (1,0,1), (0,1,1), (1,1,1) (the edges of the cells' six tetrahedra around the diagonal
// 0-7, alike in every cell) whose two voxels lie on different sides of the isovalue.
struct crossed_edges {
    long long all = 0;
    long long first = 0, last = 0;  // those lying in bit-grid slice first_z, in last_z
};

// The welded vertex count of the walk of `bits`: each tetrahedron with corners on both sides
// cuts every one of its crossed edges, and the weld keys a vertex by its edge, so the walk's
// vertices are exactly the crossed edges of its cells (all of them when the grid holds a
// cell, none otherwise). first_z and last_z are slices of the bit grid (cap layers counted).
crossed_edges CountCrossedEdges(const bit_grid &bits, long long first_z, long long last_z);
