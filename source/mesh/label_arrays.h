// A label scene's surfaces in the viewer's arrays: every triangle's three corners with their
// smooth normals, label after label, and the run of vertices each label's colour covers.
#pragma once

#include <vector>

#include "mesh/label_scene.h"

// Vertices [first, first + count) of the arrays are one label's, drawn in its colour.
struct label_run {
    long long first, count;
    unsigned char rgb[3];
};

// Which labels a fill shows at the viewer's isovalue `value`: 0 (returned), every label; the
// original value of a label of the scene, that label alone (its stored value returned); any
// other value, none (-1).
int LabelsShownAt(const label_table &table, const label_scene &scene, int value);

// Fills the arrays with the triangles of the labels LabelsShownAt picks (stored value `stored`
// alone, 0 every label, -1 none), within the vertex budget, between the display modes' fill
// lines ("generated N triangles" among them), and the runs of their colours in *runs.
void FillArraysWithLabels(const label_scene &scene, int stored, std::vector<label_run> *runs);
