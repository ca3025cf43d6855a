// Surface vertices placed on the isosurface: where the voxel values cross the isovalue along a
// tetrahedron edge, and the normal the volume's gradient gives there, both from the edge's key
// and the voxels alone.
#pragma once

#include "base/v3math.h"
#include "surface/surface_walk.h"

// The voxels vertices are computed from. Voxel (x, y, z) of a grid of nx x ny x nz is
// data[x * step_x + y * step_y + (z - z_first) * step_z]: data points at slice z_first, and a
// caller holding only some slices (a slab) must hold every slice the vertices read (those
// of cells in slices z0 .. z1 read slices z0 - 1 .. z1 + 1, within the grid). Voxels outside
// the grid (a cap layer) are never read: their value is 0.
struct vertex_grid {
    const unsigned char *data;
    long long nx, ny, nz;
    long long step_x, step_y, step_z;
    long long z_first;
    unsigned char isovalue;
    float size[3];  // voxel spacing along x, y, z, world units (any sign)
    unsigned cap;   // CAP_* faces of the grid with a layer of cells beyond them (surface_walk.h)
    double crossing = 0.5;  // vertices where the values reach isovalue + crossing, 0 < crossing < 1
};

// A surface at a level between whole byte values, as the fills and exports make it: the
// triangles are those of a whole isovalue (the viewer's fill at `isovalue`: voxels at or below
// it on one side), and the vertices lie where the values reach isovalue + crossing.
struct surface_level {
    unsigned char isovalue;
    double crossing;  // 0 < crossing < 1: every vertex strictly inside its edge
};

// The surface where voxel values (bytes) reach `level`, for a level from 0 to 255: isovalue
// floor(level), crossing the fraction above it. Voxels below the level are on one side,
// those above on the other. A level that is a whole number k would put a vertex on every
// voxel equal to k and collapse the triangles around it, and one a hair above k would do the
// same once positions are rounded to float: the crossing is kept within 1/16 .. 15/16, so k
// is taken as k + 1/16 (voxels equal to k on the lower side) and 255 as 254 + 15/16. A
// sixteenth of a step is well within the map's own rounding (half a step). Every vertex is
// then at least 1/16 / 255 of its edge from either end.
surface_level SurfaceLevelAt(double level);

// Where on an edge from value a (at or below the level) to value b (above it) the values
// reach `level`: t = (level - a) / (b - a), from a's end, in (0, 1] for a <= level < b and
// in (0, 1) for a < level. For any values, bytes or not: the one formula the vertices use.
inline double EdgeCrossing(double level, double a, double b) { return (level - a) / (b - a); }

// True when the voxel sizes mirror space (an odd number of them negative): a triangle's
// winding then turns in world units.
inline bool SizesMirror(const float size[3]) { return ((size[0] < 0) != (size[1] < 0)) != (size[2] < 0); }

// The voxels of the block g, a whole grid of voxel sizes `size`, as the vertices read them.
inline vertex_grid VertexGridOf(const surface_grid &g, const float size[3], double crossing = 0.5)
{
    return {g.data, g.nx, g.ny, g.nz, g.step_x, g.step_y, g.step_z, 0, g.isovalue, {size[0], size[1], size[2]}, g.cap,
            crossing};
}

// The vertex keyed h (twice its voxel coordinate on each axis, as the weld keys it): its edge
// runs from voxel floor(h / 2) to voxel ceil(h / 2) on every axis, which is true of every edge
// of the six tetrahedra around the cell diagonal 0-7, all of whose diagonals rise on every axis
// they cross. Of the edge's ends, one is at or below the isovalue (value a), one above (b).
//
// position: world units, at t = EdgeCrossing(isovalue + crossing, a, b) from the end at or
// below, so strictly inside the edge (the values are whole numbers); the midpoint when both
// ends are on one side, which no surface edge is.
//
// normal: the gradient of the voxel values (central differences, one-sided at the grid's
// faces and in the cap layer, divided by the voxel sizes) at the corners of the box the edge
// spans (the edge's two ends on an axis, the face's four on a face diagonal, the cell's
// eight on the body diagonal), interpolated trilinearly at the vertex (with t along each axis
// the edge crosses), negated so that it points from above the isovalue toward at or below,
// unit length, in double until it is rounded once. Returns
// false, leaving normal zero, where it has no direction: the gradient vanishes there, or a
// voxel size is 0 or not finite; the caller takes the faces' normals instead. A null normal
// asks for the position alone, which reads only the edge's two voxels.
bool PlaceSurfaceVertex(const vertex_grid &g, const long long h[3], float position[3], float normal[3]);

// The same before its one rounding to float: PlaceSurfaceVertex gives these, rounded. For a
// caller that moves the vertex on (into a scanner's frame) before it rounds.
bool PlaceSurfaceVertexUnrounded(const vertex_grid &g, const long long h[3], double position[3], double normal[3]);

// The normal of the vertex keyed h from the triangles around its edge, for a vertex whose
// gradient gives none (PlaceSurfaceVertex false): the triangles of the cells that share the
// edge (those of the grid, and of the cap layer on g.cap's faces), regenerated from the voxels
// as the exports make them and wound as they wind them, that have a corner on the edge;
// cells in walk order (x slowest, z fastest), each one's triangles in table order. Their
// corners are placed as PlaceSurfaceVertex places them, or at the midpoints (KeyCoordinate's
// rounding). Gives MeanFaceNormal of their face normals, in that order. A function of the
// edge and the voxels of the cells around it (slices z - 1 to z + 1 for an edge in slice z),
// so the same in every slab and process, and the mean an in-memory export's triangles give.
void NormalFromTrianglesAroundEdge(const vertex_grid &g, const long long h[3], bool midpoints, float normal[3]);

// The normal a vertex takes from its faces' normals faces[0..n-1] (unit, or zero for a
// face of no area), in order: their sum, unit length, summed in double; where that is zero,
// the first face's (zero when n is 0).
void MeanFaceNormal(const vec3 *faces, int n, float normal[3]);
