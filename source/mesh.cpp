// Welded meshes: welding by exact keys (a parallel radix sort), measures, pieces,
// simplification (meshoptimizer) and the measured deviation of a reduced surface.
//
// Every sum over triangles is taken in fixed blocks added up in block order, so the printed
// figures are the same for every thread count.
#include "mesh.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "meshoptimizer.h"
#include "parallel.h"

namespace {

const long long block = 1 << 16;  // triangles or corners a parallel step takes at a time

long long Blocks(long long n) { return (n + block - 1) / block; }

// ---------------------------------------------------------------------------------------
// Welding

// Sorts corner keys with their corner numbers, stably, least significant digit first: each
// pass counts digits per part, places each part's run of every digit, then scatters. The
// parts are fixed runs of the input, so the result does not depend on the thread count.
void SortCorners(std::vector<uint64_t> &keys, std::vector<uint32_t> &corners, uint64_t key_limit)
{
    const size_t n = keys.size();
    int bits = 0;
    while (bits < 64 && (key_limit - 1) >> bits)
        bits++;
    const int passes = std::max(1, (bits + 10) / 11);
    const int digit = (bits + passes - 1) / passes;
    const size_t buckets = (size_t)1 << digit;
    const long long parts = std::max(1LL, std::min<long long>(4LL * ThreadCount(), (long long)n / block));
    const size_t run = (n + parts - 1) / parts;
    std::vector<uint64_t> keys_out(n);
    std::vector<uint32_t> corners_out(n);
    corners.resize(n);
    std::vector<size_t> place((size_t)parts * buckets);
    for (int pass = 0; pass < passes; pass++) {
        const int shift = pass * digit;
        const uint64_t mask = buckets - 1;
        ParallelFor(parts, [&](long long p) {
            size_t *count = &place[(size_t)p * buckets];
            std::fill(count, count + buckets, 0);
            for (size_t i = p * run; i < std::min(n, (size_t)(p + 1) * run); i++)
                count[(keys[i] >> shift) & mask]++;
        });
        size_t at = 0;
        for (size_t d = 0; d < buckets; d++)
            for (long long p = 0; p < parts; p++) {
                size_t c = place[(size_t)p * buckets + d];
                place[(size_t)p * buckets + d] = at;
                at += c;
            }
        ParallelFor(parts, [&](long long p) {
            size_t *next = &place[(size_t)p * buckets];
            for (size_t i = p * run; i < std::min(n, (size_t)(p + 1) * run); i++) {
                size_t to = next[(keys[i] >> shift) & mask]++;
                keys_out[to] = keys[i];
                corners_out[to] = pass == 0 ? (uint32_t)i : corners[i];
            }
        });
        keys.swap(keys_out);
        corners.swap(corners_out);
    }
}

// ---------------------------------------------------------------------------------------
// Connectivity

// Vertex parent links for union-find; roots are the smallest vertex of their set.
uint32_t Root(std::vector<uint32_t> &parent, uint32_t v)
{
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

// The piece of every vertex (0, 1, ... in the order of each piece's first vertex; unused
// vertices get a piece of their own) and the number of pieces among used vertices.
std::vector<uint32_t> VertexPieces(const mesh &m, long long *pieces)
{
    const long long nv = m.vertex_count();
    std::vector<uint32_t> parent(nv);
    std::iota(parent.begin(), parent.end(), 0u);
    std::vector<unsigned char> used(nv, 0);
    const uint32_t *ix = m.indices.data();
    for (long long t = 0; t < m.triangle_count(); t++) {
        uint32_t a = Root(parent, ix[3 * t]);
        for (int k = 1; k < 3; k++) {
            uint32_t b = Root(parent, ix[3 * t + k]);
            if (a != b)  // link the larger root under the smaller
                parent[std::max(a, b)] = std::min(a, b), a = std::min(a, b);
        }
        used[ix[3 * t]] = used[ix[3 * t + 1]] = used[ix[3 * t + 2]] = 1;
    }
    std::vector<uint32_t> piece(nv);
    uint32_t next = 0;
    long long count = 0;
    for (long long v = 0; v < nv; v++) {
        uint32_t r = Root(parent, (uint32_t)v);
        if (r == v) {  // the first vertex of its set, since roots are the smallest
            piece[v] = next++;
            count += used[v];
        } else {
            piece[v] = piece[r];
        }
    }
    *pieces = count;
    return piece;
}

// Triangle edges a -> b with no triangle holding b -> a, found through the triangles
// around each vertex.
long long BoundaryEdges(const mesh &m)
{
    const long long nv = m.vertex_count(), nt = m.triangle_count();
    const uint32_t *ix = m.indices.data();
    std::vector<long long> first(nv + 1, 0);
    for (long long c = 0; c < 3 * nt; c++)
        first[ix[c] + 1]++;
    for (long long v = 0; v < nv; v++)
        first[v + 1] += first[v];
    std::vector<uint32_t> around(3 * nt);  // corners, grouped by vertex
    {
        std::vector<long long> next(first.begin(), first.end() - 1);
        for (long long c = 0; c < 3 * nt; c++)
            around[next[ix[c]]++] = (uint32_t)c;
    }
    std::vector<long long> open(Blocks(nt), 0);
    ParallelFor((long long)open.size(), [&](long long b) {
        long long n = 0;
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++)
            for (int k = 0; k < 3; k++) {
                const uint32_t a = ix[3 * t + k], to = ix[3 * t + (k + 1) % 3];
                bool matched = false;
                for (long long j = first[to]; j < first[to + 1] && !matched; j++) {
                    const uint32_t c = around[j];  // corner c is vertex `to`; the next corner must be a
                    matched = ix[c - c % 3 + (c % 3 + 1) % 3] == a;
                }
                n += !matched;
            }
        open[b] = n;
    });
    return std::accumulate(open.begin(), open.end(), 0LL);
}

// Drops the vertices no triangle uses; the others keep their order.
void DropUnusedVertices(mesh &m)
{
    const long long nv = m.vertex_count();
    std::vector<uint32_t> renumber(nv, UINT32_MAX);
    for (uint32_t v : m.indices)
        renumber[v] = 0;
    uint32_t kept = 0;
    for (long long v = 0; v < nv; v++)
        if (renumber[v] == 0) {
            renumber[v] = kept;
            std::copy_n(&m.positions[3 * v], 3, &m.positions[3 * (size_t)kept]);
            kept++;
        }
    m.positions.resize(3 * (size_t)kept);
    for (uint32_t &v : m.indices)
        v = renumber[v];
}

struct point {
    double x, y, z;
};

inline point Position(const mesh &m, uint32_t v)
{
    const float *p = &m.positions[3 * (size_t)v];
    return {p[0], p[1], p[2]};
}

inline point Sub(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline point Cross(point a, point b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double Dot(point a, point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

double TriangleArea(const mesh &m, long long t)
{
    const uint32_t *ix = &m.indices[3 * t];
    point p0 = Position(m, ix[0]);
    point c = Cross(Sub(Position(m, ix[1]), p0), Sub(Position(m, ix[2]), p0));
    return 0.5 * std::sqrt(Dot(c, c));
}

// ---------------------------------------------------------------------------------------
// Distance to a surface

// The squared distance from p to the triangle a, b, c (closest point by regions, after
// Ericson, Real-Time Collision Detection, 5.1.5).
double DistanceSquared(point p, point a, point b, point c)
{
    point ab = Sub(b, a), ac = Sub(c, a), ap = Sub(p, a);
    double d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    auto at = [&](double v, double w) {
        point q = {a.x + ab.x * v + ac.x * w, a.y + ab.y * v + ac.y * w, a.z + ab.z * v + ac.z * w};
        point d = Sub(p, q);
        return Dot(d, d);
    };
    if (d1 <= 0 && d2 <= 0)
        return at(0, 0);
    point bp = Sub(p, b);
    double d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return at(1, 0);
    double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return at(d1 / (d1 - d3), 0);
    point cp = Sub(p, c);
    double d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return at(0, 1);
    double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return at(0, d2 / (d2 - d6));
    double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return at(1 - w, w);
    }
    double denom = va + vb + vc;
    if (!(denom > 0))  // a degenerate triangle: its corners are as close as any point of it
        return std::min({at(0, 0), at(1, 0), at(0, 1)});
    return at(vb / denom, vc / denom);
}

// The triangles of a mesh bucketed by the cubes of a grid they overlap. A cube is at least
// as wide as the reach and as every triangle's extent, so a point's triangles within reach
// all overlap the 27 cubes around it.
struct triangle_grid {
    point lo;
    double cube = 1;
    long long n[3] = {1, 1, 1};
    std::vector<long long> first;     // cube q's triangles are at first[q] .. first[q + 1] - 1
    std::vector<uint32_t> triangles;
};

long long CubeOf(const triangle_grid &g, double v, double lo, int axis)
{
    double q = std::floor((v - lo) / g.cube);
    return (long long)std::min<double>(std::max(q, 0.0), (double)(g.n[axis] - 1));
}

triangle_grid BucketTriangles(const mesh &m, double reach)
{
    triangle_grid g;
    const mesh_measures box = [&] {
        mesh_measures b;
        for (int a = 0; a < 3; a++) {
            b.lo[a] = m.vertex_count() ? m.positions[a] : 0;
            b.hi[a] = b.lo[a];
        }
        for (long long v = 0; v < m.vertex_count(); v++)
            for (int a = 0; a < 3; a++) {
                b.lo[a] = std::min<double>(b.lo[a], m.positions[3 * v + a]);
                b.hi[a] = std::max<double>(b.hi[a], m.positions[3 * v + a]);
            }
        return b;
    }();
    double extent = 0;
    for (long long t = 0; t < m.triangle_count(); t++)
        for (int a = 0; a < 3; a++) {
            float lo = m.positions[3 * (size_t)m.indices[3 * t] + a], hi = lo;
            for (int k = 1; k < 3; k++) {
                float v = m.positions[3 * (size_t)m.indices[3 * t + k] + a];
                lo = std::min(lo, v), hi = std::max(hi, v);
            }
            extent = std::max(extent, (double)hi - lo);
        }
    g.lo = {box.lo[0], box.lo[1], box.lo[2]};
    g.cube = std::max({reach, extent, 1e-30});
    // Fewer cubes than about four per triangle: past that, wider cubes.
    const double most = std::max<double>(1 << 20, 4.0 * m.triangle_count());
    for (;;) {
        double cubes = 1;
        for (int a = 0; a < 3; a++)
            cubes *= std::floor((box.hi[a] - box.lo[a]) / g.cube) + 1;
        if (cubes <= most)
            break;
        g.cube *= 1.25;
    }
    for (int a = 0; a < 3; a++)
        g.n[a] = (long long)std::floor((box.hi[a] - box.lo[a]) / g.cube) + 1;
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z};
    // Each triangle goes into every cube its bounding box meets: at most 8, since a cube is at
    // least as wide as the triangle.
    auto visit = [&](long long t, auto f) {
        long long c0[3], c1[3];
        for (int a = 0; a < 3; a++) {
            float vlo = m.positions[3 * (size_t)m.indices[3 * t] + a], vhi = vlo;
            for (int k = 1; k < 3; k++) {
                float v = m.positions[3 * (size_t)m.indices[3 * t + k] + a];
                vlo = std::min(vlo, v), vhi = std::max(vhi, v);
            }
            c0[a] = CubeOf(g, vlo, lo[a], a), c1[a] = CubeOf(g, vhi, lo[a], a);
        }
        for (long long z = c0[2]; z <= c1[2]; z++)
            for (long long y = c0[1]; y <= c1[1]; y++)
                for (long long x = c0[0]; x <= c1[0]; x++)
                    f((z * g.n[1] + y) * g.n[0] + x);
    };
    g.first.assign(g.n[0] * g.n[1] * g.n[2] + 1, 0);
    for (long long t = 0; t < m.triangle_count(); t++)
        visit(t, [&](long long q) { g.first[q + 1]++; });
    for (size_t q = 1; q < g.first.size(); q++)
        g.first[q] += g.first[q - 1];
    g.triangles.resize(g.first.back());
    std::vector<long long> next(g.first.begin(), g.first.end() - 1);
    for (long long t = 0; t < m.triangle_count(); t++)
        visit(t, [&](long long q) { g.triangles[next[q]++] = (uint32_t)t; });
    return g;
}

// The squared distance from p to the nearest triangle of m within reach, or infinity.
double NearestSquared(const triangle_grid &g, const mesh &m, point p, double reach)
{
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z}, v[3] = {p.x, p.y, p.z};
    long long c[3];
    for (int a = 0; a < 3; a++)
        c[a] = CubeOf(g, v[a], lo[a], a);
    double best = reach * reach;
    bool found = false;
    for (long long z = std::max(0LL, c[2] - 1); z <= std::min(g.n[2] - 1, c[2] + 1); z++)
        for (long long y = std::max(0LL, c[1] - 1); y <= std::min(g.n[1] - 1, c[1] + 1); y++)
            for (long long x = std::max(0LL, c[0] - 1); x <= std::min(g.n[0] - 1, c[0] + 1); x++) {
                const long long q = (z * g.n[1] + y) * g.n[0] + x;
                for (long long j = g.first[q]; j < g.first[q + 1]; j++) {
                    const uint32_t *ix = &m.indices[3 * (size_t)g.triangles[j]];
                    double d = DistanceSquared(p, Position(m, ix[0]), Position(m, ix[1]), Position(m, ix[2]));
                    if (d <= best)
                        best = d, found = true;
                }
            }
    return found ? best : std::numeric_limits<double>::infinity();
}

} // namespace

key_grid KeyGridForVoxels(long long nx, long long ny, long long nz)
{
    key_grid g;
    const long long n[3] = {nx, ny, nz};
    double keys = 1;
    for (int a = 0; a < 3; a++) {
        g.lo[a] = -1;
        g.size[a] = (uint64_t)(2 * std::max(n[a], 0LL) + 1);
        keys *= (double)g.size[a];
    }
    if (keys >= 18446744073709551616.0)
        throw std::length_error("the grid has too many vertex keys for 64 bits");
    return g;
}

void WeldKeys(std::vector<uint64_t> &&corner_keys, uint64_t key_limit, std::vector<uint64_t> &vertex_keys,
              std::vector<uint32_t> &indices)
{
    const size_t n = corner_keys.size();
    if (n > UINT32_MAX)
        throw std::length_error("too many triangle corners to weld");
    std::vector<uint64_t> keys = std::move(corner_keys);
    std::vector<uint32_t> corners;
    SortCorners(keys, corners, key_limit);
    // A vertex starts wherever the sorted key changes; each block counts its starts, then
    // numbers them from its place in the total.
    const long long blocks = Blocks((long long)n);
    std::vector<long long> first(blocks);
    ParallelFor(blocks, [&](long long b) {
        long long starts = 0;
        for (size_t i = (size_t)(b * block); i < std::min(n, (size_t)((b + 1) * block)); i++)
            starts += i == 0 || keys[i] != keys[i - 1];
        first[b] = starts;
    });
    const long long total = PrefixSums(first);
    if (total > (long long)UINT32_MAX)
        throw std::length_error("too many vertices for 32-bit indices");
    vertex_keys.resize(total);
    indices.resize(n);
    ParallelFor(blocks, [&](long long b) {
        long long v = first[b] - 1;
        for (size_t i = (size_t)(b * block); i < std::min(n, (size_t)((b + 1) * block)); i++) {
            if (i == 0 || keys[i] != keys[i - 1])
                vertex_keys[++v] = keys[i];
            indices[corners[i]] = (uint32_t)v;
        }
    });
}

mesh MeshFromKeys(const key_grid &g, const std::vector<uint64_t> &vertex_keys, std::vector<uint32_t> &&indices,
                  const float size[3])
{
    mesh m;
    m.indices = std::move(indices);
    m.positions.resize(3 * vertex_keys.size());
    const long long nv = (long long)vertex_keys.size();
    ParallelFor(Blocks(nv), [&](long long b) {
        for (long long v = b * block; v < std::min(nv, (b + 1) * block); v++) {
            long long h[3];
            UnpackKey(g, vertex_keys[v], h);
            for (int a = 0; a < 3; a++)
                m.positions[3 * v + a] = KeyCoordinate(h[a], size[a]);
        }
    });
    return m;
}

void TranslateMesh(mesh &m, const double offset[3])
{
    for (size_t i = 0; i < m.positions.size(); i++)
        m.positions[i] = (float)((double)m.positions[i] + offset[i % 3]);
}

mesh_measures MeasureMesh(const mesh &m)
{
    mesh_measures r;
    r.vertices = m.vertex_count();
    r.triangles = m.triangle_count();
    const long long nv = r.vertices, nt = r.triangles;
    for (int a = 0; a < 3; a++) {
        r.lo[a] = nv ? std::numeric_limits<double>::infinity() : 0;
        r.hi[a] = nv ? -std::numeric_limits<double>::infinity() : 0;
    }
    for (long long v = 0; v < nv; v++)
        for (int a = 0; a < 3; a++) {
            r.lo[a] = std::min<double>(r.lo[a], m.positions[3 * v + a]);
            r.hi[a] = std::max<double>(r.hi[a], m.positions[3 * v + a]);
        }
    // Signed volume from the box centre: the same as from the origin on a closed surface,
    // with less cancellation.
    const point centre = {(r.lo[0] + r.hi[0]) / 2, (r.lo[1] + r.hi[1]) / 2, (r.lo[2] + r.hi[2]) / 2};
    std::vector<double> area(Blocks(nt)), volume(Blocks(nt));
    ParallelFor(Blocks(nt), [&](long long b) {
        double sa = 0, sv = 0;
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++) {
            const uint32_t *ix = &m.indices[3 * t];
            point p0 = Sub(Position(m, ix[0]), centre), p1 = Sub(Position(m, ix[1]), centre),
                  p2 = Sub(Position(m, ix[2]), centre);
            point c = Cross(Sub(p1, p0), Sub(p2, p0));
            sa += 0.5 * std::sqrt(Dot(c, c));
            sv += Dot(p0, Cross(p1, p2)) / 6;
        }
        area[b] = sa, volume[b] = sv;
    });
    for (long long b = 0; b < Blocks(nt); b++)
        r.area += area[b], r.volume += volume[b];
    VertexPieces(m, &r.pieces);
    r.boundary_edges = BoundaryEdges(m);
    return r;
}

std::string FormatMeasures(const mesh_measures &m)
{
    char volume[64] = "open";
    if (m.boundary_edges == 0)
        snprintf(volume, sizeof volume, "%.9g", m.volume);
    char line[512];
    snprintf(line, sizeof line,
             "vertices=%lld triangles=%lld pieces=%lld boundary_edges=%lld area=%.9g volume=%s "
             "box=%.9g,%.9g,%.9g:%.9g,%.9g,%.9g",
             m.vertices, m.triangles, m.pieces, m.boundary_edges, m.area, volume, m.lo[0], m.lo[1], m.lo[2], m.hi[0],
             m.hi[1], m.hi[2]);
    return line;
}

largest_piece KeepLargestPiece(mesh &m)
{
    largest_piece r;
    std::vector<uint32_t> piece = VertexPieces(m, &r.pieces);
    if (r.pieces == 0)
        return r;
    std::vector<double> area(m.vertex_count(), 0.0);  // by piece number, which is below the vertex count
    for (long long t = 0; t < m.triangle_count(); t++) {
        double a = TriangleArea(m, t);
        area[piece[m.indices[3 * t]]] += a;
        r.total_area += a;
    }
    const uint32_t best = (uint32_t)(std::max_element(area.begin(), area.end()) - area.begin());
    r.kept_area = area[best];
    size_t kept = 0;
    for (size_t c = 0; c < m.indices.size(); c += 3)
        if (piece[m.indices[c]] == best) {
            std::copy_n(&m.indices[c], 3, &m.indices[kept]);
            kept += 3;
        }
    m.indices.resize(kept);
    DropUnusedVertices(m);
    return r;
}

simplify_result SimplifyMesh(mesh &m, double target_error)
{
    simplify_result r;
    r.triangles_before = m.triangle_count();
    if (m.indices.empty())
        return r;
    // meshoptimizer takes and returns errors relative to the mesh's extent.
    const float scale = meshopt_simplifyScale(m.positions.data(), m.vertex_count(), 3 * sizeof(float));
    std::vector<uint32_t> reduced(m.indices.size());
    float error = 0;
    size_t count = meshopt_simplify(reduced.data(), m.indices.data(), m.indices.size(), m.positions.data(),
                                    m.vertex_count(), 3 * sizeof(float), 0, (float)(target_error / scale),
                                    meshopt_SimplifyLockBorder, &error);
    reduced.resize(count);
    m.indices = std::move(reduced);
    DropUnusedVertices(m);
    r.triangles_after = m.triangle_count();
    r.estimate = (double)error * scale;
    return r;
}

deviation MeasureDeviation(const mesh &reduced, const mesh &full, double bound, double reach)
{
    deviation r;
    const long long nt = reduced.triangle_count();
    if (nt == 0)
        return r;
    const triangle_grid g = BucketTriangles(full, reach);
    std::vector<float> distance(4 * (size_t)nt);  // per triangle: centroid, then its edges' midpoints
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++) {
            const uint32_t *ix = &reduced.indices[3 * t];
            point p[3] = {Position(reduced, ix[0]), Position(reduced, ix[1]), Position(reduced, ix[2])};
            point samples[4] = {{(p[0].x + p[1].x + p[2].x) / 3, (p[0].y + p[1].y + p[2].y) / 3,
                                 (p[0].z + p[1].z + p[2].z) / 3}};
            for (int k = 0; k < 3; k++) {
                const point &a = p[k], &c = p[(k + 1) % 3];
                samples[1 + k] = {(a.x + c.x) / 2, (a.y + c.y) / 2, (a.z + c.z) / 2};
            }
            for (int s = 0; s < 4; s++)
                distance[4 * t + s] = (float)std::sqrt(NearestSquared(g, full, samples[s], reach));
        }
    });
    r.points = (long long)distance.size();
    for (float d : distance) {
        r.within += d <= bound;
        r.largest = std::max(r.largest, (double)d);
    }
    const size_t rank = std::min(distance.size() - 1, (size_t)std::ceil(0.999 * distance.size()) - 1);
    std::nth_element(distance.begin(), distance.begin() + rank, distance.end());
    r.p999 = distance[rank];
    return r;
}
