// Marching tetrahedra: the isosurface triangles of one grid cell.
#pragma once

#include "base/v3math.h"
#include "surface/midpoint.h"
#include "volume/volume.h"

struct triangle {
    vec3 p[3];  // corners, world units, in the case table's order
    vec3 n[3];  // per-corner normals: declared, never filled
};

// Writes the triangles of cell c at the isovalue to triangles[0..n-1] and returns n (0..12).
// The caller provides room for 12. Corners at or below the isovalue are on one side, corners
// above it on the other; each surface vertex is the midpoint of a tetrahedron edge, scaled to
// world units by sizex, sizey, sizez. The rest of the buffer is not touched.
int generate_cell_triangles(triangle *triangles, const cell &c, unsigned char isovalue);

// The same rule by corner mask, for walks that classify many cells at once. Tetrahedron t
// (0..5) of every cell is the four cell corners CellTetrahedron(t)[0..3].
const int *CellTetrahedron(int t);

// The triangles generate_cell_triangles makes in a cell whose corners at or below the
// isovalue are the set bits of mask, as corner pairs: corner k of triangle t is the midpoint
// of cell corners edges[3t + k][0] and edges[3t + k][1]. Returns the count (0..12).
int CellCaseEdges(unsigned mask, unsigned char edges[36][2]);
