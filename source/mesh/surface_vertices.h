// Where an exported mesh's welded vertices go: on the isosurface (interpolated along their
// edge) or at their edge's midpoint, with normals from the volume's gradient or none.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "surface/surface_vertex.h"

struct vertex_placement {
    bool midpoints = false;  // the viewer's positions (KeyCoordinate) instead of the interpolated ones
    bool normals = true;     // fill mesh::normals
    // With both set, the vertices are placed in that frame, as TransformMesh would move them
    // (and the winding reversed where it mirrors), but from the unrounded interpolated
    // position, so rounded to float once; a midpoint is the viewer's float one, moved. Null:
    // the grid's coordinates.
    const double *origin = nullptr;
    const double *matrix = nullptr;  // row-major
};

// The mesh of welded corners, as BuildMeshFromKeys makes it, with each vertex placed from its key
// alone by PlaceSurfaceVertex on the voxels g (key h in kg is the whole grid's doubled voxel
// coordinate; g.size the voxel sizes, g.cap the cap's faces) or at the midpoint, and with
// gradient normals when asked. A vertex the gradient gives no normal takes the mean of the
// normals of the triangles around its edge (NormalFromTrianglesAroundEdge), which are this
// mesh's triangles at that vertex when it is the whole grid's. Takes over indices.
mesh BuildPlacedMesh(const key_grid &kg, const mesh_array<uint64_t> &vertex_keys, mesh_array<uint32_t> &&indices,
                const vertex_grid &g, const vertex_placement &how);
