// Welding in the walk: every surface vertex is a grid edge that the isovalue crosses, so the
// crossing edges are numbered from counts (as flying edges numbers its edges) and each
// triangle corner takes its edge's number as it is walked; no key is stored or sorted.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "surface/surface_walk.h"

// The surface of the bit grid `bits` welded by the key rule, as WeldKeys on the walk's corner
// keys followed by OrderVerticesByFirstUse gives it: vertex_keys gets the key (in kg, the
// block's key grid) of every vertex in the order the triangles first use them, indices three
// vertices a triangle in the walk's order, each triangle wound as the export winds it (its
// table winding, reversed once more when `mirrored`: the voxel sizes mirror space). Runs on
// the fill threads; the result does not depend on their number. Throws std::length_error past
// 32-bit indices, std::bad_alloc when memory runs out.
//
// Returns the mesh's boundary edges: the triangle edges in the grid's outer faces. Every other
// edge lies in a face shared by two tetrahedra, and each of them has it once, the two running
// opposite ways, so the mesh has no nonmanifold edge (MeasureMesh counts the same).
long long WeldSurfaceWalk(const bit_grid &bits, const key_grid &kg, bool mirrored, mesh_array<uint64_t> &vertex_keys,
                          mesh_array<uint32_t> &indices);
