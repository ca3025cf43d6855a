// What isosurf --labels writes of a label scene: one glTF scene, or one file per label named
// from a pattern; each label's measures line.
#pragma once

#include <string>
#include <vector>

#include "mesh/label_scene.h"
#include "mesh/mesh_io.h"

// Whether an output name is a pattern of one file per label: it holds {name} or {value}.
bool IsLabelPattern(const char *output);

// The file of label e under `pattern`: {name} becomes its name, {value} its original value,
// every character of them but letters, digits, '-', '_' and '.' made '_'.
std::string LabelFileName(const char *pattern, const label_entry &e);

// Writes the scene to `output` in `format`: a pattern (IsLabelPattern) gets one file per label,
// any other name (a .glb) one scene of them all. Fails before writing anything when two labels
// would share a file name. *written gets each file written and its size, in order. Returns
// false with the message in *error; the files written before a failure stay.
struct written_file {
    std::string name;
    long long bytes = -1;
};
bool WriteLabelScene(const label_scene &scene, const char *output, mesh_format format, const char *note,
                     std::vector<written_file> *written, std::string *error);

// The measures line of one label: label value=V name="NAME" triangles=T pieces=P
// boundary_edges=B nonmanifold_edges=N area=A volume=W (a quote or backslash in the name
// escaped with a backslash; numbers in %.9g).
std::string FormatLabelMeasures(const label_entry &e, const mesh_measures &m);

// The total after them: "total labels=L triangles=T pieces=P boundary_edges=B
// nonmanifold_edges=N area=A volume=W", every count the sum of the labels' (a triangle two
// labels share counted in each).
std::string FormatLabelTotal(const std::vector<mesh_measures> &labels);
