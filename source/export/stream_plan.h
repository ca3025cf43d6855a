// The stream's settings and its plan: the memory bound as the command line gives it, and
// the slabs that fit in it, shared out among the ranks (PLAN, the first of the stream's
// steps listed in surface_stream.h).
#pragma once

#include <cstdint>
#include <string>

#include "mesh/mesh_io.h"
#include "mesh/surface_vertices.h"

// A memory size: a number (decimals allowed) with an optional binary suffix K, M, G or T
// (and an optional B or iB after it), in any case: "2G", "1.5g", "512MiB", "1000000".
// False for anything else, zero, or a size past 2^62 bytes.
bool ParseMemorySize(const char *text, long long *bytes);

struct stream_options {
    const char *volume = nullptr;
    const char *output = nullptr;  // null: measure only
    mesh_format format = FORMAT_PLY;  // FORMAT_PLY or FORMAT_STL
    unsigned char isovalue = 128;
    double crossing = 0.5;         // on the surface: where the values reach isovalue + crossing
    bool cap = false;
    double origin[3] = {0, 0, 0};  // added to every position, world units
    double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major: each position becomes origin + matrix * p
    bool origin_given = false;     // the origin is --origin's, not the file's (for the messages)
    vertex_placement placement;    // on the surface or at midpoints; normals (PLY) or none
    long long memory = 0;          // bytes this process may use for its slabs and surface (the
                                   // tool's default: QuarterOfMemory)
    long long slab_slices = 0;     // slices a slab (adjacent slabs share one); 0: as memory allows
    bool progress = true;          // the progress line on stderr
    // Vertices and triangles a part may hold: past them the surface is written as parts.
    uint64_t part_limit = UINT32_MAX;
};

// Whether the streamed file carries vertex normals: a PLY file, unless --no-normals (STL has
// its facet normals only). Their gradients read one slice beyond a slab on each side, within
// the grid, which the slab then holds as well.
inline bool StreamWritesNormals(const stream_options &o)
{
    return o.output && o.format == FORMAT_PLY && o.placement.normals;
}
inline long long StreamHaloSlices(const stream_options &o) { return StreamWritesNormals(o) ? 1 : 0; }

// The slabs: slab s holds slices [s * (slices - 1), that + slices - 1], the last one shorter.
struct stream_plan {
    long long slices = 0;            // slices a slab
    long long slabs = 0;
    long long triangle_room = 0;     // triangles one sub-slab may hold in memory
    long long first_slab = 0, end_slab = 0;  // this rank's slabs, [first, end)
};

// PLAN: false with the reason in *error when the bound cannot hold two slices and their
// scratch.
bool PlanStream(const stream_options &o, long long width, long long height, long long depth, int rank, int ranks,
                stream_plan *plan, std::string *error);
