// Label volumes as surfaces: every interface between two labels of a label volume, each
// triangle once (label_extract.cpp); their smoothing (label_smooth.cpp); each label's closed
// mesh cut from them (label_extract.cpp).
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
    std::vector<float> positions;    // vertex v at positions[3v .. 3v + 2], grid coordinates
                                     // (voxel index times voxel size), as the viewer's
    std::vector<uint32_t> indices;   // triangle t is vertices indices[3t .. 3t + 2]
    std::vector<uint8_t> front, back;  // the two labels of triangle t, front[t] != back[t]
    // How many labels meet at vertex v: 2 at an edge midpoint, 3 at a face centre (on a
    // junction line of three labels), 4 at a tetrahedron's centre.
    std::vector<uint8_t> labels_met;
};

// Moves the interfaces' vertices to smooth away the grid's staircase (a low-pass filter of
// `iterations` neighbour averages), every vertex once for
// all the labels that share it: a vertex where three labels meet moves only along their
// junction line, one where four meet stays. Every vertex stays within half a voxel of where it
// was along each grid axis (size[] the voxel sizes), and no triangle's normal turns by more
// than 90 degrees. `iterations` 0 leaves the positions as they are.
void SmoothLabelInterfaces(label_interfaces &s, const float size[3], int iterations);

// The filter's iterations unless the user asks otherwise: on a ball of radius 14 voxels, the
// vertices' mean distance to its sphere falls from 0.22 voxel unsmoothed to 0.045 (0.070 at
// 20 iterations, 0.049 at 60); each iteration is one average over every vertex's neighbours.
const int label_smoothing_iterations = 40;
