// The scene of a label volume: interfaces, smoothing, each label's mesh, its name and colour.
#include "mesh/label_scene.h"

#include <algorithm>
#include <chrono>

#include "base/parallel.h"


// Extraction, smoothing and reduction work in turn on the one interface set `s`, so the meshes are
// cut last, from its final shape.
label_scene BuildLabelScene(const unsigned char *labels, long long width, long long height, long long depth, const float size[3],
                            const label_table &table, const bool *wanted, int smoothing,
                            const label_reduction &reduce, label_simplify_result *reduced, label_scene_times *times)
{
    label_scene_times spent;
    // Moves `from` up to now on each call, so consecutive calls time back-to-back steps with one
    // clock.
    auto since = [](std::chrono::steady_clock::time_point &from) {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - from).count();
        from = now;
        return ms;
    };
    auto clock = std::chrono::steady_clock::now();
    label_interfaces s = ExtractLabelInterfaces(labels, width, height, depth, size);
    spent.extract = since(clock);
    SmoothLabelInterfaces(s, size, smoothing);
    spent.smooth = since(clock);
    // With a bound of 0 or less, *reduced is left untouched, so the caller must initialise it.
    if (reduce.bound > 0) {
        const label_simplify_result r = SimplifyLabelInterfaces(s, reduce.bound, reduce.reach);
        if (reduced)
            *reduced = r;
    }
    spent.reduce = since(clock);
    // `wanted` needs 256 entries; it is first used here, so unwanted labels still take part in the
    // steps above.
    bool all[256];
    for (int l = 0; l < 256; l++)
        all[l] = wanted ? wanted[l] : true;
    std::vector<mesh> meshes;
    CutLabelMeshes(s, all, meshes);
    spent.cut = since(clock);
    if (times)
        *times = spent;
    label_scene scene;
    // Starts at 1, so stored value 0 never enters the scene, even if `wanted` marks it.
    for (int l = 1; l < 256; l++)
        if (meshes[l].TriangleCount() > 0)
            scene.labels.push_back({LabelFor(table, l), std::move(meshes[l])});
    return scene;
}

void PlaceLabelScene(label_scene &scene, const double origin[3], const double matrix[9])
{
    // A label at a time on the fill threads, the largest first so that none is left to the end.
    const std::vector<size_t> order = LargestFirst(scene);
    // `order` holds each index once, so no two calls touch the same mesh.
    ParallelFor((long long)order.size(), [&](long long i) { TransformMesh(scene.labels[order[(size_t)i]].surface, origin, matrix); });
}

std::vector<size_t> LargestFirst(const label_scene &scene)
{
    std::vector<size_t> order(scene.labels.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Stable, so equal counts keep scene order: counts 5, 9, 9 give 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return scene.labels[a].surface.TriangleCount() > scene.labels[b].surface.TriangleCount();
    });
    return order;
}
