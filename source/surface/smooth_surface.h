// The isosurface's smooth look (the viewer's ISOVIEW_SURFACE=smooth): vertices on the surface
// with the gradient's normals, each triangle wound to face the side at or below the isovalue,
// for the isosurface fill and the lighter surface alike.
#pragma once

#include "surface/surface_vertex.h"
#include "surface/surface_walk.h"

enum { LOOK_FLAT = 0, LOOK_SMOOTH = 1 };
// Read by FillArrayWithIsosurface and BuildLighterSurface: LOOK_FLAT, the triangles at edge
// midpoints with their face normals, until a caller sets LOOK_SMOOTH.
extern int surface_look;

// Writes the triangles of case cc in the cell whose lowest corner is voxel (x, y, z) of g,
// nine floats a triangle into pv and pn: each corner placed by PlaceSurfaceVertex with its
// normal (the triangle's face normal where the gradient gives none), the corners ordered so
// that the triangle faces the side at or below the isovalue in world units (`mirrored` as
// SizesMirror gives it for g's sizes).
void WriteSmoothCellTriangles(const cell_case &cc, bool mirrored, const vertex_grid &g, long long x, long long y,
                              long long z, float *pv, float *pn);
