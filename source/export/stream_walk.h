// SLABS, the stream's passes over the volume: each of this rank's slabs read with positioned
// reads and walked by the surface kernel. A stream that writes a file walks them twice: the
// count pass takes each sub-slab's triangles and welded vertices from its bit grid alone
// (stream_count.h), and once the layout has placed every sub-slab, the second pass welds,
// places and measures each one and hands it to the writer while the next one is walked. A
// stream that only measures walks once. A slab whose surface does not fit the plan's room is
// walked as thinner sub-slabs, split alike in both passes.
//
// A sub-slab is a run of slices [s0, s1] of a slab; adjacent ones share a slice, so every
// cell is walked once. A welded sub-slab lists its vertices in increasing key order, z
// slowest: those in its bottom slice come first and those in its top slice last, in the same
// order on both sides of the seam.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "export/progress.h"
#include "export/stream_plan.h"
#include "export/surface_export.h"
#include "mesh/mesh.h"
#include "surface/surface_walk.h"
#include "volume/volume.h"

// One sub-slab as every rank learns it: slices [s0, s1], its welded vertices in increasing
// key order (the first `bottom` in slice s0, the last `top` in slice s1, both 0 at the
// grid's ends), its triangles, and its measures about the grid's centre (AddToMeasures), which
// every rank adds up in the same order, so that the figures do not depend on the ranks (zero
// from the count pass, which makes no mesh).
struct subslab_counts {
    long long s0, s1;
    long long vertices, bottom, top, triangles;
    mesh_measures measures;
};

// Everything a rank keeps while it walks its slabs.
struct slab_state {
    const stream_options *o;
    volume_file v;
    stream_plan plan;
    long long slice = 0;          // voxels a slice
    const unsigned char *voxels = nullptr;  // slices [slab_z0, ...] of the current slab
    long long slab_z0 = 0;
    const unsigned char *held = nullptr;    // slices [held_z0, ...]: the slab and the slice
    long long held_z0 = 0;                  // below it that its normals read, where there is one
    bit_grid bits;
    corner_key_table table;       // the export's corner keys, for the sub-slab being walked
    double centre[3] = {0, 0, 0};  // the grid's centre, world units: the measures' origin
    bool counting = false;        // this pass is the count pass
    std::vector<subslab_counts> counted;   // the count pass's sub-slabs, in slice order
    std::vector<subslab_counts> subslabs;  // the walk's, measured
    // With a file to write, during the walk after the count: writes this rank's sub-slab k
    // (its mesh m) where the layout put it, returning the reason of a failure or "". Runs on a
    // thread of its own while the next sub-slab is walked.
    std::function<std::string(size_t k, const mesh &m)> write;
    std::future<std::string> writing;  // the last sub-slab's write, in flight
    bool missing_voxels = false;  // the volume file ends before some of this rank's voxels
    // The progress line, shown when set: each of `passes` passes a phase of its own, this one
    // being number `pass` from 0.
    std::unique_ptr<progress_meter> meter;
    int passes = 1, pass = 0;
};

// SLABS: one pass over this rank's slabs (st.plan's range) of the open volume, counting when
// st.counting, else walking (and writing when st.write is set). The progress line begins
// with the first pass and ends with the last, or with a failure. False with the reason in
// *error; the writes are finished either way.
bool WalkSlabs(slab_state &st, std::string *error);
