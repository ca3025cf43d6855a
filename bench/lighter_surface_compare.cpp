// Two ways to a lighter surface, compared on one volume: the isosurface extracted on a grid
// of every k-th voxel (lighter_surface.h), and meshoptimizer's simplifiers on the welded,
// consistently wound copy of the full surface (mesh.h), each at the coarse grid's triangle count. For each:
// build time, triangles, and the distance to the full surface in voxel widths (the smallest
// voxel size), mean and 99th percentile, from its vertices and from its triangles' centroids.
// The simplifiers keep vertices of the full surface, so their vertices lie at distance 0:
// the centroids tell how far their triangles stray.
//
//     lod_compare VOLUME ISOVALUE [--coarse] [STEP...]     (--coarse: the coarse grids only)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "surface/arrays.h"
#include "surface/lighter_surface.h"
#include "mesh/mesh.h"
#include "meshoptimizer.h"
#include "quietly.h"
#include "export/surface_export.h"
#include "volume/volume.h"

namespace {

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const double reach_voxels = 16;  // distances beyond this many voxel widths count as infinite

struct error_figures {
    double mean, p99;
};

// Mean and 99th percentile of the distances from the points to full, in voxel widths.
error_figures Error(const mesh &full, const std::vector<float> &points)
{
    const double width = std::min(sizex, std::min(sizey, sizez));
    std::vector<float> d = MeasureDistances(points.data(), (long long)points.size() / 3, full, reach_voxels * width);
    if (d.empty())
        return {0, 0};
    double sum = 0;
    for (float x : d)
        sum += x;
    const size_t rank = std::min(d.size() - 1, (size_t)std::ceil(0.99 * d.size()) - 1);
    std::nth_element(d.begin(), d.begin() + rank, d.end());
    return {sum / d.size() / width, d[rank] / width};
}

// The triangles' centroids of a list of corners (three points a triangle).
std::vector<float> Centroids(const std::vector<float> &corners)
{
    std::vector<float> c(corners.size() / 3);
    for (size_t t = 0; t < c.size() / 3; t++)
        for (int a = 0; a < 3; a++)
            c[3 * t + a] = (corners[9 * t + a] + corners[9 * t + 3 + a] + corners[9 * t + 6 + a]) / 3;
    return c;
}

// One line of the table.
void Row(const std::string &method, const std::string &ms, long long triangles, const mesh &full,
         const std::vector<float> &vertices, const std::vector<float> &corners)
{
    error_figures v = Error(full, vertices), c = Error(full, Centroids(corners));
    printf("| %s | %s | %lld | %.3f | %.3f | %.3f | %.3f |\n", method.c_str(), ms.c_str(), triangles, v.mean, v.p99,
           c.mean, c.p99);
    fflush(stdout);
}

std::string Ms(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f", 1000 * seconds);
    return text;
}

// The distinct vertices of a triangle soup.
std::vector<float> DistinctVertices(const std::vector<float> &corners)
{
    std::vector<unsigned> remap(corners.size() / 3);
    const size_t n = meshopt_generateVertexRemap(remap.data(), nullptr, remap.size(), corners.data(), remap.size(),
                                                 3 * sizeof(float));
    std::vector<float> out(3 * n);
    meshopt_remapVertexBuffer(out.data(), corners.data(), remap.size(), 3 * sizeof(float), remap.data());
    return out;
}

// The corners and the vertices in use of the indexed triangles of m listed in `indices`.
void Unindex(const mesh &m, const std::vector<unsigned> &indices, std::vector<float> &corners,
             std::vector<float> &used)
{
    std::vector<char> seen(m.positions.size() / 3, 0);
    corners.clear(), used.clear();
    for (unsigned v : indices) {
        const float *p = &m.positions[3 * (size_t)v];
        corners.insert(corners.end(), p, p + 3);
        if (!seen[v]) {
            seen[v] = 1;
            used.insert(used.end(), p, p + 3);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: lod_compare VOLUME ISOVALUE [--coarse] [STEP...]\n");
        return 2;
    }
    Quietly([&] { read_volume(argv[1]); });
    isovalue = IsovalueFromArgument(argv[2]);
    std::vector<int> steps;
    bool coarse_only = false;
    for (int a = 3; a < argc; a++) {
        if (std::string(argv[a]) == "--coarse")
            coarse_only = true;
        else
            steps.push_back(atoi(argv[a]));
    }
    if (steps.empty())
        steps = {2, 3, 4, 6};

    double t = Now();
    Quietly([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    const double fill = Now() - t;
    const float size[3] = {sizex, sizey, sizez};
    t = Now();
    const mesh full = ExtractMesh(LoadedGrid(isovalue), size);
    const double weld = Now() - t;
    printf("%s at %d: %lld triangles, filled in %s ms; welded copy: %lld vertices in %s ms\n\n", argv[1], isovalue,
           full.TriangleCount(), Ms(fill).c_str(), full.VertexCount(), Ms(weld).c_str());

    printf("| method | build ms | triangles | vertices: mean | vertices: 99th pct | centroids: mean | "
           "centroids: 99th pct |\n");
    printf("|---|---|---|---|---|---|---|\n");
    std::vector<float> corners, used;
    for (int k : steps) {
        lighter_surface c;
        double best = INFINITY;
        for (int run = 0; run < 3; run++) {  // the best of three: the first also grows the vectors
            t = Now();
            BuildLighterSurface(c, LoadedGrid(isovalue), size, k);
            best = std::min(best, Now() - t);
        }
        Row("coarse grid, step " + std::to_string(k), Ms(best), c.triangles, full, DistinctVertices(c.vertices),
            c.vertices);
        if (coarse_only)
            continue;

        const size_t target = 3 * (size_t)c.triangles;
        std::vector<unsigned> out(full.indices.size());
        t = Now();
        out.resize(meshopt_simplify(out.data(), full.indices.data(), full.indices.size(), full.positions.data(),
                                    full.VertexCount(), 3 * sizeof(float), target, 1.0f, 0, nullptr));
        const double simplify = Now() - t;
        Unindex(full, out, corners, used);
        Row("weld + meshopt_simplify", Ms(weld) + " + " + Ms(simplify), (long long)out.size() / 3, full, used, corners);

        out.resize(full.indices.size());
        t = Now();
        out.resize(meshopt_simplifySloppy(out.data(), full.indices.data(), full.indices.size(), full.positions.data(),
                                          full.VertexCount(), 3 * sizeof(float), target, 1.0f, nullptr));
        const double sloppy = Now() - t;
        Unindex(full, out, corners, used);
        Row("weld + meshopt_simplifySloppy", Ms(weld) + " + " + Ms(sloppy), (long long)out.size() / 3, full, used,
            corners);
    }
    return 0;
}
