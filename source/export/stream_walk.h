// SLABS, the stream's second step: each of this rank's slabs read with positioned reads and
// walked by the surface kernel; each sub-slab's triangle corners welded by their keys,
// measured, and spilled to the scratch files while the next one is walked. A slab whose
// surface does not fit the plan's room is walked as thinner sub-slabs.
//
// A sub-slab is a run of slices [s0, s1] of a slab; adjacent ones share a slice, so every
// cell is walked once. A welded sub-slab lists its vertices in increasing key order, z
// slowest: those in its bottom slice come first and those in its top slice last, in the same
// order on both sides of the seam.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "export/scratch_file.h"
#include "export/stream_plan.h"
#include "export/surface_export.h"
#include "mesh/mesh.h"
#include "surface/surface_walk.h"
#include "volume/volume.h"

// One sub-slab as every rank learns it: slices [s0, s1], its welded vertices in increasing
// key order (the first `bottom` in slice s0, the last `top` in slice s1, both 0 at the
// grid's ends), its triangles, and its measures about the grid's centre (AddToMeasures), which
// every rank adds up in the same order, so that the figures do not depend on the ranks.
struct subslab_counts {
    long long s0, s1;
    long long vertices, bottom, top, triangles;
    mesh_measures measures;
};

// Where this rank spilled a sub-slab: byte offsets in its scratch files.
struct subslab_spill {
    uint64_t positions, indices;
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
    bool spill = false;           // false: measure only
    scratch_file positions, indices;
    std::vector<subslab_counts> subslabs;
    std::vector<subslab_spill> spills;
    bool missing_voxels = false;  // the volume file ends before some of this rank's voxels
    // The last sub-slab's mesh, written to the scratch files while the next one is walked.
    std::future<std::string> spilling;
};

// SLABS: walks this rank's slabs (st.plan's range) of the open volume, showing the progress
// line when asked. False with the reason in *error; the spills are finished either way.
bool WalkSlabs(slab_state &st, bool show_progress, std::string *error);
