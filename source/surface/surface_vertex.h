// Surface vertices placed on the isosurface: where the voxel values cross the isovalue along a
// tetrahedron edge, and the normal the volume's gradient gives there, both from the edge's key
// and the voxels alone.
#pragma once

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
};

// The vertex keyed h (twice its voxel coordinate on each axis, as the weld keys it): its edge
// runs from voxel floor(h / 2) to voxel ceil(h / 2) on every axis, which is true of every edge
// of the six tetrahedra around the cell diagonal 0-7, all of whose diagonals rise on every axis
// they cross. Of the edge's ends, one is at or below the isovalue (value a), one above (b).
//
// position: world units, at t = (isovalue + 0.5 - a) / (b - a) from the end at or below, so
// strictly inside the edge (the values are whole numbers); the midpoint when both ends are on
// one side, which no surface edge is.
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
