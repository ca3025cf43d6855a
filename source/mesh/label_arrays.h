// A label scene's surfaces in the viewer's arrays: every triangle's three corners with their
// smooth normals, label after label, and the run of vertices each label's colour covers; and
// the lighter scene drawn while the picture moves.
#pragma once

#include <vector>

#include "mesh/label_scene.h"

// Vertices [first, first + count) of the arrays are one label's, drawn in its colour.
struct label_run {
    long long first, count;
    unsigned char rgb[3];
};

// Which labels a fill shows at `value`, the viewer's isovalue or the whole number typed for it:
// 0 (returned), every label; the original value of a label of the scene, that label alone (its
// stored value returned); any other value, none (-1).
int LabelsShownAt(const label_table &table, const label_scene &scene, long long value);

// Fills the arrays with the triangles of the labels LabelsShownAt picks (stored value `stored`
// alone, 0 every label, -1 none), within the vertex budget, between the display modes' fill
// lines ("generated N triangles" among them), and the runs of their colours in *runs.
void FillArraysWithLabels(const label_scene &scene, int stored, std::vector<label_run> *runs);

// The same labels' corners written unshared into vertices and normals (3 floats a vertex, room
// for 3 * ShownLabelTriangles), the runs of their colours in *runs; returns the vertices written.
long long ShownLabelTriangles(const label_scene &scene, int stored);
long long WriteShownLabels(const label_scene &scene, int stored, long long room, float *to_vertices, float *to_normals,
                           std::vector<label_run> *runs);

// The lighter scene of the label volume `labels` (as BuildLabelScene takes it), for pictures in
// motion: BuildLabelScene on the grid of every step-th voxel along each axis (voxels 0, step,
// 2 step, ...; nearest, never averaged, since labels are categories), so each label's surface
// lies where the whole scene's does, only coarser. The step is the lighter surface's
// (SearchLighterStep) for at most `most` triangles, from the whole scene's `full_triangles`;
// returned, with its scene in *out. Throws std::bad_alloc when memory runs out.
int BuildLighterLabelScene(const unsigned char *labels, long long width, long long height, long long depth,
                           const float size[3], const label_table &table, int smoothing, long long full_triangles,
                           long long most, label_scene *out);
