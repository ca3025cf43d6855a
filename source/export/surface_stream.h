// Streaming extraction: the isosurface of a volume file of any size the header allows, read a
// slab of z-slices at a time within a memory bound and written as binary PLY or STL, on one
// process or on several (each a contiguous range of slabs). Its steps:
//
//   PLAN    slab thickness from the memory bound, slabs shared out among the ranks
//           (PlanStream)
//   SLABS   each slab read with positioned reads, walked by the surface kernel, its triangle
//           corners welded by their keys and spilled to scratch files; a slab whose surface
//           does not fit is walked again in thinner pieces (ExtractPieces)
//   LAYOUT  every piece's counts gathered from every rank; parts, vertex bases and index
//           offsets computed alike on every rank (LayOutParts)
//   WRITE   each rank copies its spilled pieces into the part files at their offsets
//           (WriteParts)
//
// Adjacent pieces share a slice, so every cell is walked once. A welded piece lists its
// vertices in increasing key order, z slowest: those in its bottom slice come first and
// those in its top slice last, in the same order on both sides of the seam. A piece that
// continues a part therefore writes no bottom-slice vertices of its own: its bottom indices
// are the previous piece's last vertices, found from counts alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh_io.h"

// A memory size: a number (decimals allowed) with an optional binary suffix K, M, G or T
// (and an optional B or iB after it), in any case: "2G", "1.5g", "512MiB", "1000000".
// False for anything else, zero, or a size past 2^62 bytes.
bool ParseMemorySize(const char *text, long long *bytes);

// The bound used when none is given: a quarter of the machine's memory.
long long DefaultStreamMemory();

// How the run's processes meet. Alone: rank 0 of 1 and no functions. With MPI, the tool
// fills in MPI's own collectives and file I/O.
struct stream_ranks {
    int rank = 0, count = 1;
    // Every rank's `bytes` bytes at `mine`, rank by rank, into `all` (count * bytes).
    void (*all_gather)(const void *mine, size_t bytes, void *all) = nullptr;
    // Rank 0's `bytes` bytes at `data` to every rank.
    void (*broadcast)(void *data, size_t bytes) = nullptr;
    // Shared files, opened by every rank together; writes at offsets from any rank.
    void *(*open_shared)(const char *path) = nullptr;
    bool (*write_shared)(void *file, uint64_t offset, const void *data, size_t bytes) = nullptr;
    bool (*close_shared)(void *file) = nullptr;
};

struct stream_options {
    const char *volume = nullptr;
    const char *output = nullptr;  // null: measure only
    mesh_format format = FORMAT_PLY;  // FORMAT_PLY or FORMAT_STL
    unsigned char isovalue = 128;
    bool cap = false;
    double origin[3] = {0, 0, 0};  // added to every position, world units
    long long memory = 0;          // bytes this process may use for its slabs and surface
    long long slab_slices = 0;     // slices a slab (adjacent slabs share one); 0: as memory allows
    bool progress = true;          // the progress line on stderr
    // Vertices and triangles a part may hold: past them the surface is written as parts.
    uint64_t part_limit = UINT32_MAX;
};

// The slabs: slab s holds slices [s * (slices - 1), that + slices - 1], the last one shorter.
struct stream_plan {
    long long slices = 0;            // slices a slab
    long long slabs = 0;
    long long triangle_room = 0;     // triangles one piece may hold in memory
    long long first_slab = 0, end_slab = 0;  // this rank's slabs, [first, end)
};

// PLAN: false with the reason in *error when the bound cannot hold two slices and their
// scratch.
bool PlanStream(const stream_options &o, long long width, long long height, long long depth, int rank, int ranks,
                stream_plan *plan, std::string *error);

// What the streamed surface measures: the sums a stream can make. The enclosed volume is
// meaningful when the surface is closed (inside the grid, or with the cap).
struct stream_measures {
    long long vertices = 0, triangles = 0;  // of the one welded mesh (seams counted once)
    double area = 0, volume = 0;            // world units^2, ^3
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
};

// "vertices=V triangles=T area=A volume=W box=X0,Y0,Z0:X1,Y1,Z1".
std::string FormatStreamMeasures(const stream_measures &m);

struct stream_result {
    stream_measures measures;
    std::vector<std::string> files;  // what was written: the mesh, or the parts and the manifest
    std::string manifest;            // the manifest's name when the surface went into parts
    long long parts = 0;
    uint64_t bytes = 0;              // the mesh files' total size
    long long slabs = 0, slab_slices = 0;
    double walk_ms = 0;              // reading and walking the slabs, until every rank is done
    double write_ms = 0;             // laying out and writing the parts
    bool volume_failed = false;      // the volume file could not be opened or has no usable header
};

// Runs the whole stream on this rank. Returns false with a message in *error (every rank
// fails alike when the message comes from the plan; a failed write fails that rank).
bool StreamSurface(const stream_options &o, const stream_ranks &ranks, stream_result *result, std::string *error);

// The progress line on stderr: the fraction of slices done and the rate, rewritten in place
// on a terminal and printed every ten seconds otherwise; once more at the end.
struct progress_meter {
    long long total_slices = 0;
    long long voxels_per_slice = 0;
    double start = 0, last = 0;  // seconds
    bool terminal = false;
    bool printed = false;
};
void BeginProgress(progress_meter &p, long long total_slices, long long voxels_per_slice);
void ShowProgress(progress_meter &p, long long slices_done);
void EndProgress(progress_meter &p, long long slices_done);
// The line for `done` of `total` slices after `seconds`:
// "slices D/T (P%), R M voxels/s, S s left".
std::string ProgressLine(long long done, long long total, long long voxels_per_slice, double seconds);
