// LAYOUT and WRITE, the stream's last steps: the counted sub-slabs of every rank laid out
// into parts of at most the part limit, alike on every rank; the part files opened by every
// rank, each sub-slab written at its offsets as it is walked, and the files renamed into
// place at the end; the parts' names beside the output.
//
// A sub-slab that continues a part writes no bottom-slice vertices of its own: its bottom
// indices are the previous sub-slab's last vertices (see stream_walk.h), found from counts
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "export/stream_ranks.h"
#include "export/stream_walk.h"

// Where a sub-slab goes: its part, the place of its first written vertex and first triangle
// there, and how many of its bottom vertices it leaves to the sub-slab before it.
struct subslab_place {
    long long part;
    uint64_t vertex_base, triangle_base;
    long long skip;
};

struct part_totals {
    uint64_t vertices = 0, triangles = 0;
    long long s0 = 0, s1 = 0;  // the slices the part spans
};

// LAYOUT: every rank computes the same parts from the same gathered counts. A new part
// starts where the next sub-slab would carry the current one past the limit. False with the
// reason in *error when one sub-slab alone is past it.
bool LayOutParts(const std::vector<subslab_counts> &all, uint64_t limit, std::vector<subslab_place> &places,
                 std::vector<part_totals> &parts, std::string *error);

// The name of part k of `parts` (counting from 1): NAME.partK.EXT, K padded to the width of
// the count, beside the output NAME.EXT.
std::string NamePart(const std::string &output, long long k, long long parts);

// The part files while the walk writes them: their temporary files (rank 0's, renamed at
// the end) and every rank's shared handles to them.
struct open_parts {
    std::vector<output_file> outputs;  // rank 0's, one a part
    std::vector<void *> files;         // one a part, from stream_ranks::open_shared
    std::vector<std::string> names;    // as written in messages: the output, or its parts
    std::vector<uint64_t> headers;     // bytes of each part's header, where its vertices begin
    std::vector<uint64_t> faces;       // where each part's triangle records begin
};

// WRITE, its start: every part's file opened by every rank and its header written by rank
// 0. Rank 0 passes in `first`, the output opened before the walk (so that an output that
// cannot be made fails before any work): the file of a surface in one part, given up for
// the parts' own otherwise; open holds it from then on. All or nothing: false on every rank
// with the reason in *error and the rank it came from in *failed_rank, no file left.
bool OpenParts(const stream_options &o, const stream_ranks &r, const std::vector<part_totals> &parts,
               output_file &first, open_parts *open, std::string *error, int *failed_rank);

// WRITE, a sub-slab: the mesh m of the sub-slab placed at `place` (its vertex count counted),
// its vertices and triangles written at their offsets in their part. Returns the reason of
// a failure, or "".
std::string WriteSubslab(const stream_options &o, const stream_ranks &r, const open_parts &open,
                         const subslab_place &place, const mesh &m);

// What FinishParts leaves: the files in place, their total size.
struct written_parts {
    std::vector<std::string> files;  // the mesh, or the parts and the manifest
    std::string manifest;            // the manifest's name when the surface went into parts
    uint64_t bytes = 0;              // the mesh files' total size
};

// WRITE, its end: every rank's handles closed; when `ok` (every rank wrote all its
// sub-slabs) rank 0 renames the files into place and writes the manifest when there are
// several, else it removes them. All or nothing: false on every rank with the reason in
// *error (and its rank in *failed_rank) when a close, a rename or the manifest failed, and
// no file left in place; false too, silently, when not `ok`.
bool FinishParts(const stream_options &o, const stream_ranks &r, const std::vector<part_totals> &parts, bool ok,
                 open_parts &open, written_parts *written, std::string *error, int *failed_rank);
