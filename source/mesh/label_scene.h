// The scene of a label volume: every label's name, colour and closed mesh, built once
// (label_scene.cpp); every writer, the viewer and the Python module read them from here.
#pragma once

#include <vector>

#include "mesh/labels.h"
#include "mesh/mesh.h"
#include "volume/label_table.h"

// One label of the scene.
struct scene_label {
    label_entry label;  // stored value, original value, name, colour (LabelFor)
    mesh surface;       // closed, welded, wound outward from the label's region, with normals;
                        // grid coordinates (voxel index times voxel size) until placed
};

// The labels that have voxels (and were asked for), in ascending stored value.
struct label_scene {
    std::vector<scene_label> labels;
};

// How a scene's surfaces are reduced: within `bound` world units (0: not at all), distances
// past `reach` not resolved (SimplifyWithinBound's).
struct label_reduction {
    double bound = 0, reach = 0;
};

// Where BuildLabelScene's time went, milliseconds.
struct label_scene_times {
    double extract = 0, smooth = 0, reduce = 0, cut = 0;  // the last with the normals
};

// The scene of the label volume `labels` (width x height x depth stored values, x fastest; voxel sizes
// size[], world units): the interfaces extracted (ExtractLabelInterfaces), smoothed for
// `smoothing` rounds (SmoothLabelInterfaces), reduced as `reduce` asks (SimplifyLabelInterfaces,
// its result in *reduced when given), and each label's mesh cut from them (CutLabelMeshes),
// named and coloured from `table`. `wanted` (by stored value), when given, keeps only the labels
// it marks; their meshes are those of the whole scene. Throws std::bad_alloc when memory runs
// out, std::length_error past 32-bit indices. *times, when given, gets each step's time.
label_scene BuildLabelScene(const unsigned char *labels, long long width, long long height, long long depth, const float size[3],
                            const label_table &table, const bool *wanted, int smoothing,
                            const label_reduction &reduce = label_reduction(), label_simplify_result *reduced = nullptr,
                            label_scene_times *times = nullptr);

// Moves every label's mesh into a frame, as TransformMesh moves one.
void PlaceLabelScene(label_scene &scene, const double origin[3], const double matrix[9]);

// The scene's labels by index, the most triangles first (ties in scene order): the order to
// hand them to the fill threads one label at a time.
std::vector<size_t> LargestFirst(const label_scene &scene);
