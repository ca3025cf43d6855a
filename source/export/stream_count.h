// COUNT, the first pass of a stream that writes a file: what a slab's welded surface holds,
// slice by slice and layer by layer, taken from its bit grid alone, so that every sub-slab's
// size, and so its place in the output, is known before any of it is made, and a slab split
// into sub-slabs needs no bit grid of each.
#pragma once

#include <vector>

#include "surface/surface_walk.h"

// A bit grid's counts by bit slice Z (cap layers included, 0 <= Z < nz). A crossed edge is a
// lattice edge of the cells' six tetrahedra around the diagonal 0-7 (the same in every cell:
// along x, y, z and the diagonals (1,1,0), (1,0,1), (0,1,1), (1,1,1)) whose two voxels lie on
// different sides of the isovalue.
struct layer_counts {
    std::vector<long long> flat;       // crossed edges within slice Z: x, y, (1,1,0)
    std::vector<long long> up;         // crossed edges from slice Z to Z + 1: z and the other diagonals
    std::vector<long long> triangles;  // triangles of the cells between slices Z and Z + 1
    bool cells = false;                // the grid is at least two voxels across in x and y
};

// PASS: all three, 64 slices at a time, on the fill threads. Throws std::bad_alloc when their
// memory cannot be had.
void CountLayers(const bit_grid &bits, layer_counts &c);

// What the walk of the bit grid made of bit slices [lo, hi] of the counted one (the same
// voxels, caps and isovalue) would make: its welded vertices and its triangles. Each
// tetrahedron with corners on both sides cuts every one of its crossed edges, and the weld
// keys a vertex by its edge, so the vertices are exactly the crossed edges of the block's
// cells (none when it has no cell).
struct block_counts {
    long long vertices = 0, triangles = 0;
};
block_counts CountBlock(const layer_counts &c, long long lo, long long hi);
