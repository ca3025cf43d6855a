// The size of the stream's output, told before the walk: the surface of a few layers of
// cells sampled evenly through the volume, scaled to all of them.
#pragma once

#include <string>

#include "export/stream_plan.h"
#include "volume/volume.h"

struct output_estimate {
    long long layers = 0;     // layers of cells sampled (a layer: the cells between two slices)
    long long triangles = 0;  // expected in the whole surface
    long long vertices = 0;   // expected after welding: half the triangles, as on a closed surface
    long long bytes = 0;      // expected in the output
};

// The output is told when it passes this many bytes.
const long long estimate_line_bytes = 1000000000;

// Samples at most max_layers layers, and at most sample_voxels voxels, of the open volume v
// at o's isovalue (and cap on the x and y faces). Returns false with the system's reason in
// *error when a slice cannot be read or memory for two slices cannot be had.
bool EstimateStreamOutput(const volume_file &v, const stream_options &o, long long max_layers,
                          long long sample_voxels, output_estimate *e, std::string *error);

// Bytes of one binary PLY (positions, and normals when asked) or STL file of that many
// vertices and triangles.
long long StreamOutputBytes(mesh_format format, bool normals, long long vertices, long long triangles);

// "expected output: about 31.5 GB in FILE (about T triangles, estimated from L of the N
// layers of cells)".
std::string FormatEstimateLine(const output_estimate &e, long long all_layers, const char *output);
