// Label volumes as surfaces: every interface between two labels of a label volume, each
// triangle once (label_extract.cpp); their smoothing (label_smooth.cpp) and simplification
// (label_simplify.cpp); each label's closed mesh cut from them (label_extract.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

// The interfaces of a label volume: the boundary between every two labels (stored values,
// 0 = background, the grid's outside included) as one welded triangle set, each triangle
// once. Triangle t separates label front[t], on the side its normal (right hand) faces, from
// back[t], behind it. Vertices are edge midpoints, centres of faces whose corners hold three
// labels and centres of tetrahedra whose corners hold four, so that every label's surface is
// exactly the boundary of its region in one partition of space.
struct label_interfaces {
    mesh_array<float> positions;     // vertex v at positions[3v .. 3v + 2], grid coordinates
                                     // (voxel index times voxel size), as the viewer's
    mesh_array<uint32_t> indices;    // triangle t is vertices indices[3t .. 3t + 2]
    mesh_array<uint8_t> front, back;  // the two labels of triangle t, front[t] != back[t]
    // How many labels meet at vertex v: 2 at an edge midpoint, 3 at a face centre (on a
    // junction line of three labels), 4 at a tetrahedron's centre.
    mesh_array<uint8_t> labels_met;
    // The labels that meet at vertex v, ascending: labels[4v .. 4v + labels_met[v] - 1] (the
    // rest of the four repeat the last). A vertex is in the mesh of each of them.
    mesh_array<uint8_t> labels;
    // Triangle t's distance to the nearest voxel grid point in voxel units (each axis divided
    // by its voxel size), or label_clearance_reach when none is nearer: known from its
    // tetrahedron's case as extracted, so that the smoothing's first steps need not measure
    // it. Empty where not known; emptied by whatever moves the vertices or changes the triangles.
    mesh_array<float> clearance;
    long long VertexCount() const { return (long long)positions.size() / 3; }
    long long TriangleCount() const { return (long long)indices.size() / 3; }
};

// The farthest the smoothing looks for a voxel grid point near a triangle, voxel units: a
// triangle farther than this from every grid point has this clearance.
const double label_clearance_reach = 0.49 * 1.7320508075688772;

// The interfaces of a label volume of width x height x depth stored values (x fastest), voxel sizes
// size[] (world units; an odd number of them negative mirrors space, and the winding follows,
// so front is still the side the normal faces), in one pass over the voxels on the fill
// threads. Outside the grid is label 0, so every label is closed at the grid's faces. Each of
// the six tetrahedra of a cell holding two labels gives the triangles of one label against
// the rest that the isosurface has there; one holding three or four joins its edge
// midpoints, face centres and centre. Vertices are welded exactly, numbered a slice of cells
// at a time (z) in the order the slice's triangles first use them; triangles in the order of
// their cells along z, then y, then x; the same for every thread count. Throws std::length_error past 32-bit indices, std::bad_alloc when memory runs out.
label_interfaces ExtractLabelInterfaces(const unsigned char *labels, long long width, long long height, long long depth,
                                        const float size[3]);

// The closed mesh of every label that `wanted` marks (by stored value, 1..255; label 0 has
// none): the interface triangles with back == L as they are and those with front == L
// reversed, so wound outward from its region; welded, its vertices in the interfaces' order
// and its triangles too, each vertex given the area-weighted mean of its triangles' normals
// (those of the label's own side). Where two labels touch, their meshes hold the same
// triangles wound opposite ways. meshes[L] for L in 0..255, empty where not wanted or where L
// has no voxels.
void CutLabelMeshes(const label_interfaces &s, const bool wanted[256], std::vector<mesh> &meshes);

// Reduces the interfaces by bounded edge collapses (SimplifyWithinBound, `bound` and `reach`
// in world units), each interface between two labels on its own with its rim, the junction
// lines where it meets other interfaces, kept where it is. Both labels of an interface keep
// reading the same triangles, so every label's mesh stays closed and its neighbours' meshes
// stay shared; each label's surface is within the bound of its full surface, both ways, as
// far as the interfaces it is made of are. Vertices no triangle uses any more are dropped, the
// rest keep their order. An interface the collapses cannot keep whole stays as it was.
struct label_simplify_result {
    long long triangles_before = 0, triangles_after = 0;
    long long patches = 0;    // interfaces between two labels tried
    long long kept_full = 0;  // of them, left as they were
    double farthest = 0;      // the largest distance of a removed vertex from its triangle, world units
    double measured = 0;      // the largest distance measured either way, world units
};
label_simplify_result SimplifyLabelInterfaces(label_interfaces &s, double bound, double reach);

// Moves the interfaces' vertices to smooth away the grid's staircase (a low-pass filter of
// `iterations` neighbour averages), every vertex once for
// all the labels that share it: a vertex where three labels meet moves only along their
// junction line, one where four meet stays. Every vertex stays within half a voxel of where it
// was along each grid axis (size[] the voxel sizes), and no triangle's normal turns by more
// than 90 degrees. `iterations` 0 leaves the positions as they are.
void SmoothLabelInterfaces(label_interfaces &s, const float size[3], int iterations);

// The filter's iterations unless the user asks otherwise. On a ball of radius 20 voxels in
// eight octant labels inside a shell label, the vertices' mean distance to the true spheres
// and planes falls from 0.19 voxel unsmoothed to 0.080 (0.101 at 10 iterations, 0.077 at
// 20). Each iteration is one average over every vertex's neighbours.
const int label_smoothing_iterations = 16;
