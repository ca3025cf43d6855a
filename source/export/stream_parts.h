// LAYOUT and WRITE, the stream's last steps: the sub-slabs of every rank laid out into parts
// of at most the part limit, alike on every rank, and each rank's spilled sub-slabs copied
// into the part files at their offsets; the parts' names beside the output.
//
// A sub-slab that continues a part writes no bottom-slice vertices of its own: its bottom
// indices are the previous sub-slab's last vertices (see stream_walk.h), found from counts
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The folder a path names a file in: "." for a bare name.
std::string FindFolder(const std::string &path);

// What WriteParts leaves: the files in place, their total size.
struct written_parts {
    std::vector<std::string> files;  // the mesh, or the parts and the manifest
    std::string manifest;            // the manifest's name when the surface went into parts
    uint64_t bytes = 0;              // the mesh files' total size
};

// WRITE: every part, its header by rank 0, the sub-slabs by whichever rank made them (this
// rank's are st.subslabs, numbered from first_subslab among all); rank 0 renames the files
// into place once every rank has written, and writes the manifest when there are several.
// All or nothing: false with the reason in *error, and no file left in place.
bool WriteParts(const slab_state &st, const stream_ranks &r, const std::vector<subslab_place> &places,
                const std::vector<part_totals> &parts, size_t first_subslab, written_parts *written,
                std::string *error);
