// A label scene's surfaces written into the viewer's arrays, unshared, with colour runs.
#include "mesh/label_arrays.h"

#include <cstring>

#include "surface/arrays.h"

int LabelsShownAt(const label_table &table, const label_scene &scene, int value)
{
    if (value == 0)
        return 0;
    const int stored = StoredValueOf(table, value);
    for (const scene_label &l : scene.labels)
        if (stored > 0 && l.label.stored == stored)
            return stored;
    return -1;
}

namespace {

struct label_fill {
    const label_scene *scene;
    int stored;
    std::vector<label_run> *runs;
};

void AppendLabels(void *context)
{
    const label_fill &f = *(const label_fill *)context;
    f.runs->clear();
    long long triangles = 0;
    for (const scene_label &l : f.scene->labels)
        if (f.stored == 0 || l.label.stored == f.stored)
            triangles += l.surface.TriangleCount();
    PrintGeneratedTriangles(triangles);
    long long room = ReserveVertices(3 * triangles);
    long long v = num_vertices_in_array;
    for (const scene_label &l : f.scene->labels) {
        if (!(f.stored == 0 || l.label.stored == f.stored))
            continue;
        const mesh &m = l.surface;
        label_run run = {v, 0, {l.label.rgb[0], l.label.rgb[1], l.label.rgb[2]}};
        for (long long t = 0; t < m.TriangleCount() && room >= 3; t++, room -= 3)
            for (int c = 0; c < 3; c++, v++) {
                const size_t at = 3 * (size_t)m.indices[3 * t + c];
                memcpy(vertices + 3 * v, &m.positions[at], 3 * sizeof(float));
                if (m.normals.empty())
                    memset(normals + 3 * v, 0, 3 * sizeof(float));
                else
                    memcpy(normals + 3 * v, &m.normals[at], 3 * sizeof(float));
            }
        run.count = v - run.first;
        if (run.count > 0)
            f.runs->push_back(run);
    }
    num_vertices_in_array = (int)v;
}

}  // namespace

void FillArraysWithLabels(const label_scene &scene, int stored, std::vector<label_run> *runs)
{
    label_fill f = {&scene, stored, runs};
    FillArraysWith(AppendLabels, &f);
}
