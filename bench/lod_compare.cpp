// Two ways to a lighter surface, compared on one volume: the isosurface extracted on a grid
// of every k-th voxel, and meshoptimizer's simplifiers on a welded copy of the full surface,
// each at the coarse grid's triangle counts. For each: build time, triangles, and the
// distance from its vertices to the full surface in voxel widths (mean and 99th percentile).
//
//     lod_compare VOLUME ISOVALUE [STEP...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "arrays.h"
#include "lod.h"
#include "meshoptimizer.h"
#include "surface_walk.h"
#include "volume.h"

namespace {

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
void Quietly(F f)
{
    static int null_fd = open("/dev/null", O_WRONLY);
    fflush(stdout);
    int saved = dup(1);
    dup2(null_fd, 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

struct point { float x, y, z; };

point Sub(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float Dot(point a, point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Squared distance from p to triangle abc (the closest-point regions of Ericson's Real-Time
// Collision Detection, 5.1.5).
float DistanceSquared(point p, point a, point b, point c)
{
    point ab = Sub(b, a), ac = Sub(c, a), ap = Sub(p, a);
    float d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    auto at = [&](float u, float v) {  // a + u ab + v ac
        point q = {a.x + u * ab.x + v * ac.x, a.y + u * ab.y + v * ac.y, a.z + u * ab.z + v * ac.z};
        point d = Sub(p, q);
        return Dot(d, d);
    };
    if (d1 <= 0 && d2 <= 0)
        return Dot(ap, ap);
    point bp = Sub(p, b);
    float d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return Dot(bp, bp);
    float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return at(d1 / (d1 - d3), 0);
    point cp = Sub(p, c);
    float d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return Dot(cp, cp);
    float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return at(0, d2 / (d2 - d6));
    float va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return at(1 - w, w);
    }
    float denom = 1 / (va + vb + vc);
    return at(vb * denom, vc * denom);
}

// The full surface's triangles binned by the grid cell holding their centroid: every
// triangle of the fill lies inside one cell.
struct binned_surface {
    const float *v;
    long long cells_x, cells_y, cells_z;
    std::vector<long long> first;  // triangles of bin b: order[first[b] .. first[b + 1])
    std::vector<long long> order;

    long long Bin(long long x, long long y, long long z) const { return (z * cells_y + y) * cells_x + x; }
};

binned_surface Bin(const float *v, long long triangles)
{
    binned_surface s;
    s.v = v;
    s.cells_x = std::max(1, nx - 1), s.cells_y = std::max(1, ny - 1), s.cells_z = std::max(1, nz - 1);
    std::vector<long long> bin(triangles);
    s.first.assign(s.cells_x * s.cells_y * s.cells_z + 1, 0);
    for (long long t = 0; t < triangles; t++) {
        const float *p = v + 9 * t;
        auto cell = [](float sum, float size, long long cells) {
            long long c = (long long)std::floor(sum / 3 / size);
            return std::min(std::max(c, 0LL), cells - 1);
        };
        bin[t] = s.Bin(cell(p[0] + p[3] + p[6], sizex, s.cells_x), cell(p[1] + p[4] + p[7], sizey, s.cells_y),
                       cell(p[2] + p[5] + p[8], sizez, s.cells_z));
        s.first[bin[t] + 1]++;
    }
    for (size_t b = 1; b < s.first.size(); b++)
        s.first[b] += s.first[b - 1];
    s.order.resize(triangles);
    std::vector<long long> at(s.first.begin(), s.first.end() - 1);
    for (long long t = 0; t < triangles; t++)
        s.order[at[bin[t]]++] = t;
    return s;
}

// Distance from p to the nearest triangle of s, searching rings of bins outwards: after the
// bins within r of p's bin, every other triangle is at least r cells away.
float Distance(const binned_surface &s, point p)
{
    const float cell = std::min(sizex, std::min(sizey, sizez));
    long long bx = (long long)std::floor(p.x / sizex), by = (long long)std::floor(p.y / sizey),
              bz = (long long)std::floor(p.z / sizez);
    float best = INFINITY;
    const long long most = std::max(s.cells_x, std::max(s.cells_y, s.cells_z));
    for (long long r = 0; r <= most; r++) {
        for (long long z = bz - r; z <= bz + r; z++)
            for (long long y = by - r; y <= by + r; y++)
                for (long long x = bx - r; x <= bx + r; x++) {
                    if (std::max(std::abs(x - bx), std::max(std::abs(y - by), std::abs(z - bz))) != r)
                        continue;  // the inner bins were searched already
                    if (x < 0 || y < 0 || z < 0 || x >= s.cells_x || y >= s.cells_y || z >= s.cells_z)
                        continue;
                    const long long b = s.Bin(x, y, z);
                    for (long long i = s.first[b]; i < s.first[b + 1]; i++) {
                        const float *q = s.v + 9 * s.order[i];
                        best = std::min(best, DistanceSquared(p, {q[0], q[1], q[2]}, {q[3], q[4], q[5]},
                                                               {q[6], q[7], q[8]}));
                    }
                }
        if (best <= (r * cell) * (r * cell))
            break;
    }
    return std::sqrt(best);
}

struct error_figures { double mean, p99; };

// Distances of the points (x, y, z a point) to s, in voxel widths (the smallest voxel size).
error_figures Error(const binned_surface &s, const std::vector<float> &points)
{
    const long long n = (long long)points.size() / 3;
    std::vector<float> d(n);
    std::atomic<long long> next{0};
    auto work = [&] {
        for (long long i; (i = next.fetch_add(4096)) < n;)
            for (long long j = i; j < std::min(n, i + 4096); j++)
                d[j] = Distance(s, {points[3 * j], points[3 * j + 1], points[3 * j + 2]});
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::thread::hardware_concurrency(); t++)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    const double width = std::min(sizex, std::min(sizey, sizez));
    double sum = 0;
    for (float x : d)
        sum += x;
    std::sort(d.begin(), d.end());
    if (n == 0)
        return {0, 0};
    return {sum / n / width, d[(size_t)std::min<long long>(n - 1, (long long)(0.99 * n))] / width};
}

// The corners of triangles (three points a triangle, x y z each) and their centroids.
std::vector<float> Centroids(const std::vector<float> &corners)
{
    std::vector<float> c(corners.size() / 3);
    for (size_t t = 0; t < c.size() / 3; t++)
        for (int a = 0; a < 3; a++)
            c[3 * t + a] = (corners[9 * t + a] + corners[9 * t + 3 + a] + corners[9 * t + 6 + a]) / 3;
    return c;
}

// One line of the table: the reduced surface's distinct vertices and its triangles' centroids.
void Row(const std::string &method, const char *ms, long long triangles, const binned_surface &s,
         const std::vector<float> &points, const std::vector<float> &corners)
{
    error_figures v = Error(s, points), c = Error(s, Centroids(corners));
    printf("| %s | %s | %lld | %.3f | %.3f | %.3f | %.3f |\n", method.c_str(), ms, triangles, v.mean, v.p99, c.mean,
           c.p99);
    fflush(stdout);
}

// The welded copy meshoptimizer works on, made by the surface kernel: each corner's key is
// twice its voxel coordinate, shared by every cell on its edge, and every triangle is turned
// to face the side at or below the isovalue (the winding of the fill's triangles depends on
// their case), so that the mesh is manifold where the surface is.
struct welded_mesh {
    std::vector<float> positions;   // world units
    std::vector<unsigned> indices;  // three a triangle
};

struct key_output {
    std::vector<uint64_t> keys;
    struct writer {
        uint64_t *at;
        long long x, y;
        bool row(long long rx, long long ry)
        {
            x = rx, y = ry;
            return true;
        }
        bool cell(long long z, unsigned mask)
        {
            const cell_case &cc = CellCases()[mask];
            for (int t = 0; t < cc.count; t++, at += 3)
                for (int k = 0; k < 3; k++) {
                    const int c = (cc.flip >> t & 1) && k > 0 ? 3 - k : k;  // swap corners 1 and 2
                    at[k] = (uint64_t)(2 * x + cc.ax[3 * t + c]) << 42 | (uint64_t)(2 * y + cc.ay[3 * t + c]) << 21 |
                            (uint64_t)(2 * z + cc.az[3 * t + c]);
                }
            return true;
        }
    };
    void begin(long long triangles) { keys.resize(3 * (size_t)triangles); }
    writer unit(long long first) { return {keys.data() + 3 * first, 0, 0}; }
};

welded_mesh Weld()
{
    const surface_grid g = {volume, nx, ny, nz, 1, nx, (long long)nx * ny, isovalue, 0};
    bit_grid bits;
    BuildBitGrid(g, bits);
    key_output out;
    WalkSurface(bits, out);
    welded_mesh m;
    m.indices.resize(out.keys.size());
    const size_t unique = meshopt_generateVertexRemap(m.indices.data(), nullptr, out.keys.size(), out.keys.data(),
                                                      out.keys.size(), sizeof(uint64_t));
    std::vector<uint64_t> keys(unique);
    meshopt_remapVertexBuffer(keys.data(), out.keys.data(), out.keys.size(), sizeof(uint64_t), m.indices.data());
    m.positions.resize(3 * unique);
    const uint64_t field = (1 << 21) - 1;
    for (size_t v = 0; v < unique; v++) {
        m.positions[3 * v] = (keys[v] >> 42 & field) * 0.5f * sizex;
        m.positions[3 * v + 1] = (keys[v] >> 21 & field) * 0.5f * sizey;
        m.positions[3 * v + 2] = (keys[v] & field) * 0.5f * sizez;
    }
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: lod_compare VOLUME ISOVALUE [STEP...]\n");
        return 2;
    }
    Quietly([&] { read_volume(argv[1]); });
    if (nx >= 1 << 20 || ny >= 1 << 20 || nz >= 1 << 20) {
        fprintf(stderr, "lod_compare: the welding keys hold grids of fewer than 2^20 voxels an axis\n");
        return 1;
    }
    isovalue = isovalue_from_argument(argv[2]);
    std::vector<int> steps;
    for (int a = 3; a < argc; a++)
        steps.push_back(atoi(argv[a]));
    if (steps.empty())
        steps = {2, 3, 4, 6};

    double t = Now();
    Quietly([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
    const double fill_ms = 1000 * (Now() - t);
    const long long full = num_vertices_in_array / 3;
    std::vector<float> full_v(vertices, vertices + 3 * (size_t)num_vertices_in_array);
    const binned_surface s = Bin(full_v.data(), full);

    t = Now();
    const welded_mesh m = Weld();
    const double weld_ms = 1000 * (Now() - t);
    const size_t unique = m.positions.size() / 3;
    printf("%s at %d: %lld triangles, filled in %.1f ms; welded copy: %zu vertices in %.1f ms\n\n", argv[1], isovalue,
           full, fill_ms, unique, weld_ms);

    printf("| method | build ms | triangles | vertices: mean | vertices: 99th pct | centroids: mean | "
           "centroids: 99th pct |\n");
    printf("|---|---|---|---|---|---|---|\n");
    char ms[64];
    for (int k : steps) {
        coarse_surface c;
        double best = INFINITY;
        for (int run = 0; run < 3; run++) {  // the best of three: the first also grows the vectors
            t = Now();
            build_coarse_surface(c, k);
            best = std::min(best, 1000 * (Now() - t));
        }
        snprintf(ms, sizeof ms, "%.1f", best);
        std::vector<float> points;  // its distinct vertices
        {
            std::vector<unsigned> remap(c.vertices.size() / 3);
            size_t n = meshopt_generateVertexRemap(remap.data(), nullptr, remap.size(), c.vertices.data(), remap.size(),
                                                   3 * sizeof(float));
            points.resize(3 * n);
            meshopt_remapVertexBuffer(points.data(), c.vertices.data(), remap.size(), 3 * sizeof(float), remap.data());
        }
        Row("coarse grid, step " + std::to_string(k), ms, c.triangles, s, points, c.vertices);

        const size_t target = 3 * (size_t)c.triangles;
        auto report = [&](const char *method, const std::vector<unsigned> &out, size_t n, double simplify_ms) {
            std::vector<char> used(unique, 0);
            std::vector<float> p, corners;
            for (size_t i = 0; i < n; i++) {
                const float *q = &m.positions[3 * (size_t)out[i]];
                corners.insert(corners.end(), q, q + 3);
                if (!used[out[i]]) {
                    used[out[i]] = 1;
                    p.insert(p.end(), q, q + 3);
                }
            }
            snprintf(ms, sizeof ms, "%.1f + %.1f", weld_ms, simplify_ms);
            Row(method, ms, (long long)n / 3, s, p, corners);
        };
        std::vector<unsigned> out(m.indices.size());
        t = Now();
        size_t n = meshopt_simplify(out.data(), m.indices.data(), m.indices.size(), m.positions.data(), unique,
                                    3 * sizeof(float), target, 1.0f, 0, nullptr);
        report("weld + meshopt_simplify", out, n, 1000 * (Now() - t));
        t = Now();
        n = meshopt_simplifySloppy(out.data(), m.indices.data(), m.indices.size(), m.positions.data(), unique,
                                   3 * sizeof(float), target, 1.0f, nullptr);
        report("weld + meshopt_simplifySloppy", out, n, 1000 * (Now() - t));
    }
    return 0;
}
