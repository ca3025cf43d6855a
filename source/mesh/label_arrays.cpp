// A label scene's surfaces written into the viewer's arrays, unshared, with colour runs; and
// the lighter scene of a coarser grid.
#include "mesh/label_arrays.h"

#include <algorithm>
#include <cstring>

#include "surface/arrays.h"
#include "surface/lighter_surface.h"

// Flattens a label scene's indexed meshes into plain vertex arrays, and builds a coarser scene
// from a subsampled label volume. The stored value from LabelsShownAt goes to
// FillArraysWithLabels, whose callback counts the triangles, reserves vertices and writes them
// after those already in the global arrays. Counting and writing apply the same label test, so the
// reserve asks for just what the writer can use. For the coarser scene, a step search builds a
// scene at each step it tries and keeps one that fits.
int LabelsShownAt(const label_table &table, const label_scene &scene, long long value)
{
    if (value == 0)
        return 0;
    const int stored = StoredValueOf(table, value);
    // A value found in the table still gives -1 when no label of this scene has it.
    if (stored > 0)
        for (const scene_label &l : scene.labels)
            if (l.label.stored == stored)
                return stored;
    return -1;
}

long long ShownLabelTriangles(const label_scene &scene, int stored)
{
    long long triangles = 0;
    for (const scene_label &l : scene.labels)
        if (stored == 0 || l.label.stored == stored)
            triangles += l.surface.TriangleCount();
    return triangles;
}

long long WriteShownLabels(const label_scene &scene, int stored, long long room, float *to_vertices, float *to_normals,
                           std::vector<label_run> *runs)
{
    runs->clear();
    long long v = 0;
    for (const scene_label &l : scene.labels) {
        if (!(stored == 0 || l.label.stored == stored))
            continue;
        const mesh &m = l.surface;
        label_run run = {v, 0, {l.label.rgb[0], l.label.rgb[1], l.label.rgb[2]}};
        // Room is counted in vertices and carries over from label to label; whole triangles only
        // are written, so a room of 7 takes two and leaves 1.
        for (long long t = 0; t < m.TriangleCount() && room >= 3; t++, room -= 3)
            for (int c = 0; c < 3; c++, v++) {
                const size_t at = 3 * (size_t)m.indices[3 * t + c];
                memcpy(to_vertices + 3 * v, &m.positions[at], 3 * sizeof(float));
                // Zeros keep the normals in step with the vertices when a mesh has none.
                if (m.normals.empty())
                    memset(to_normals + 3 * v, 0, 3 * sizeof(float));
                else
                    memcpy(to_normals + 3 * v, &m.normals[at], 3 * sizeof(float));
            }
        run.count = v - run.first;
        // A label with no triangles, or reached after the room ran out, gets no run.
        if (run.count > 0)
            runs->push_back(run);
    }
    return v;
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
    const long long triangles = ShownLabelTriangles(*f.scene, f.stored);
    PrintGeneratedTriangles(triangles);
    const long long room = ReserveVertices(3 * triangles);
    // Read after the reserve, so whatever it changes in the count or the array pointers is seen
    // here.
    const long long first = num_vertices_in_array;
    const long long written = WriteShownLabels(*f.scene, f.stored, room, vertices + 3 * first, normals + 3 * first,
                                               f.runs);
    // The writer numbers runs from 0; with 300 vertices already present, a run at 0 moves to 300.
    for (label_run &r : *f.runs)
        r.first += first;
    num_vertices_in_array = (int)(first + written);
}

// The label volume and the lighter scenes built while its step is searched: the finest that
// fit is kept, so the step chosen is usually built once.
struct lighter_search {
    const unsigned char *labels;
    long long width, height, depth;
    const float *size;
    const label_table *table;
    int smoothing;
    long long most;
    int kept_step = 0;  // 0: none kept
    label_scene kept;
};

label_scene BuildStridedScene(const lighter_search &s, int step)
{
    // Rounds up so that voxel 0 always counts: 10 voxels at step 4 give 9 / 4 + 1 = 3 samples,
    // voxels 0, 4 and 8, none past the end.
    auto samples = [step](long long n) { return n > 0 ? (n - 1) / step + 1 : 0; };
    const long long w = samples(s.width), h = samples(s.height), d = samples(s.depth);
    std::vector<unsigned char> strided((size_t)(w * h * d));
    for (long long z = 0; z < d; z++)
        for (long long y = 0; y < h; y++) {
            const unsigned char *row = s.labels + (size_t)(step * z * s.height + step * y) * s.width;
            unsigned char *to = strided.data() + (size_t)(z * h + y) * w;
            for (long long x = 0; x < w; x++)
                to[x] = row[step * x];
        }
    // Voxels grow by the step, so sample i keeps the position of voxel step * i.
    const float coarse[3] = {step * s.size[0], step * s.size[1], step * s.size[2]};
    return BuildLabelScene(strided.data(), w, h, d, coarse, *s.table, nullptr, s.smoothing);
}

long long CountStridedScene(int step, void *context)
{
    lighter_search &s = *(lighter_search *)context;
    label_scene scene = BuildStridedScene(s, step);
    const long long triangles = ShownLabelTriangles(scene, 0);
    // The smallest fitting step wins whatever order they are tried in; the triangles are counted
    // before the scene is moved away.
    if (triangles <= s.most && (s.kept_step == 0 || step < s.kept_step))
        s.kept = std::move(scene), s.kept_step = step;
    return triangles;
}

}  // namespace

void FillArraysWithLabels(const label_scene &scene, int stored, std::vector<label_run> *runs)
{
    label_fill f = {&scene, stored, runs};
    FillArraysWith(AppendLabels, &f);
}

int BuildLighterLabelScene(const unsigned char *labels, long long width, long long height, long long depth,
                           const float size[3], const label_table &table, int smoothing, long long full_triangles,
                           long long most, label_scene *out)
{
    lighter_search s = {labels, width, height, depth, size, &table, smoothing, most, 0, {}};
    const int step = SearchLighterStep(std::min(width, std::min(height, depth)), full_triangles, most,
                                       CountStridedScene, &s);
    *out = s.kept_step == step ? std::move(s.kept) : BuildStridedScene(s, step);
    return step;
}
