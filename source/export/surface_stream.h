// Streaming extraction: the isosurface of a volume file of any size the header allows, read a
// slab of z-slices at a time within a memory bound and written as binary PLY or STL, on one
// process or on several (each a contiguous range of slabs). Its steps, a file each:
//
//   PLAN    slab thickness from the memory bound, slabs shared out among the ranks
//           (PlanStream, stream_plan.h)
//   COUNT   with a file to write: each slab read and counted, sub-slab by sub-slab, from
//           its bit grid alone: triangles, welded vertices, those in its first and last
//           slice; a slab whose surface does not fit is counted as thinner sub-slabs
//           (WalkSlabs, stream_walk.h; CountCrossedEdges, stream_count.h)
//   LAYOUT  every sub-slab's counts gathered from every rank; parts, vertex bases and index
//           offsets computed alike on every rank (LayOutParts, stream_parts.h)
//   SLABS   each slab read again and walked by the surface kernel, its sub-slabs' triangle
//           corners welded by their keys, checked against their counts, placed and measured
//   WRITE   each sub-slab written into its part at its offsets while the next is walked,
//           the files renamed into place at the end (OpenParts, WriteSubslab, FinishParts,
//           stream_parts.h)
//
// Every byte of the output is written once, where it belongs. A stream that only measures
// runs PLAN and SLABS. StreamSurface runs the steps in turn; the ranks meet through
// stream_ranks (stream_ranks.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/stream_plan.h"
#include "export/stream_ranks.h"
#include "mesh/mesh.h"

struct stream_result {
    // What the streamed surface measures: the sums a stream can make (FormatSums prints them),
    // of the one welded mesh (seams counted once); pieces and boundary_edges stay 0. The volume
    // is taken about the grid's centre and is the enclosed one when the surface is closed
    // (inside the grid, or with the cap).
    mesh_measures measures;
    std::vector<std::string> files;  // what was written: the mesh, or the parts and the manifest
    std::string manifest;            // the manifest's name when the surface went into parts
    long long parts = 0;
    uint64_t bytes = 0;              // the mesh files' total size
    long long slabs = 0, slab_slices = 0;
    double count_ms = 0;             // with a file: the count pass and the layout, until every rank is done
    double walk_ms = 0;              // reading, walking (and writing) the slabs, until every rank is done
    double write_ms = 0;             // closing the files and renaming them into place, the manifest
    bool volume_failed = false;      // the volume file could not be opened or has no usable header
    bool bad_option = false;         // *error is an option's fault (--origin past the float range)
    bool missing_voxels = false;     // the file ends before some rank's voxels (read as 0)
    std::string volume_reason;       // with volume_failed: the system's "'FILE': REASON", or ""
    // With a failure the ranks agreed on: the rank whose message *error holds, the same on
    // every rank (0 too for the plan's and the layout's, alike on every rank); -1 when the
    // failure is this rank's alone.
    int failed_rank = -1;
};

// Runs the whole stream on this rank. Returns false with a message in *error (every rank
// fails alike when the message comes from the plan; a rank that cannot open or read the
// volume, or reads another one, or whose file changed meanwhile, fails every rank with its
// message; a failed write fails that rank).
bool StreamSurface(const stream_options &o, const stream_ranks &ranks, stream_result *result, std::string *error);
