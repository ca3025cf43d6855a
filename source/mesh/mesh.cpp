// Welded meshes: welding by exact keys (a parallel radix sort), measures, pieces,
// simplification (meshoptimizer) and the measured deviation of a reduced surface.
//
// Every sum over triangles is taken in fixed blocks added up in block order, so the printed
// figures are the same for every thread count.
#include "mesh/mesh.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "meshoptimizer.h"
#include "base/parallel.h"

namespace {

const long long block = 1 << 16;  // triangles or corners a parallel step takes at a time

long long Blocks(long long n) { return (n + block - 1) / block; }

// ---------------------------------------------------------------------------------------
// Welding

// A buffer whose elements start uninitialized: the passes below write every element before
// reading it, and zeroing hundreds of MB on one thread first would cost more than the pass.
template <class T>
struct scratch {
    std::unique_ptr<T[]> data;
    size_t size = 0;
    explicit scratch(size_t n = 0) : data(new T[n]), size(n) {}
    T &operator[](size_t i) { return data[i]; }
    const T &operator[](size_t i) const { return data[i]; }
};

// Sorts n keys with their corner numbers (0, 1, ... in input order), stably, least
// significant digit first: each pass counts digits per part, places each part's run of
// every digit, then scatters. The parts are fixed runs of the input, so the result does not
// depend on the thread count. Keys are below key_limit; the passes alternate between keys
// and spare, and the sorted keys and their corners end in whichever the last pass wrote.
template <class Key>
struct sorted_corners {
    const Key *keys;
    const uint32_t *corners;
};

template <class Key>
sorted_corners<Key> SortCorners(Key *keys, size_t n, uint64_t key_limit, scratch<Key> &spare,
                                scratch<uint32_t> &corners, scratch<uint32_t> &spare_corners)
{
    int bits = 0;
    while (bits < 64 && (key_limit - 1) >> bits)
        bits++;
    const int passes = std::max(1, (bits + 10) / 11);
    const int digit = (bits + passes - 1) / passes;
    const size_t buckets = (size_t)1 << digit;
    const long long parts = std::max(1LL, std::min<long long>(4LL * ThreadCount(), (long long)n / block));
    const size_t run = (n + parts - 1) / parts;
    spare = scratch<Key>(n);
    corners = scratch<uint32_t>(n);
    spare_corners = scratch<uint32_t>(n);
    Key *from = keys, *to = spare.data.get();
    uint32_t *from_corners = spare_corners.data.get(), *to_corners = corners.data.get();
    std::vector<size_t> place((size_t)parts * buckets);
    for (int pass = 0; pass < passes; pass++) {
        const int shift = pass * digit;
        const uint64_t mask = buckets - 1;
        ParallelFor(parts, [&](long long p) {
            size_t *count = &place[(size_t)p * buckets];
            std::fill(count, count + buckets, 0);
            for (size_t i = p * run; i < std::min(n, (size_t)(p + 1) * run); i++)
                count[(from[i] >> shift) & mask]++;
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
                size_t j = next[(from[i] >> shift) & mask]++;
                to[j] = from[i];
                to_corners[j] = pass == 0 ? (uint32_t)i : from_corners[i];
            }
        });
        std::swap(from, to);
        std::swap(from_corners, to_corners);
    }
    return {from, from_corners};
}

// ---------------------------------------------------------------------------------------
// Connectivity

// Union-find over vertices on the fill threads: each set's root is its smallest vertex, and
// a link only ever hangs a root under a smaller root, by compare-and-swap, so concurrent
// unions leave the same sets as one thread would.
uint32_t Root(std::vector<std::atomic<uint32_t>> &parent, uint32_t v)
{
    for (;;) {
        uint32_t p = parent[v].load(std::memory_order_relaxed);
        if (p == v)
            return v;
        uint32_t g = parent[p].load(std::memory_order_relaxed);
        if (g != p)  // halve the path; losing this race to another thread is harmless
            parent[v].compare_exchange_weak(p, g, std::memory_order_relaxed);
        v = g;
    }
}

void Unite(std::vector<std::atomic<uint32_t>> &parent, uint32_t a, uint32_t b)
{
    for (;;) {
        a = Root(parent, a), b = Root(parent, b);
        if (a == b)
            return;
        if (a < b)
            std::swap(a, b);
        uint32_t expected = a;
        if (parent[a].compare_exchange_strong(expected, b, std::memory_order_relaxed))
            return;
    }
}

// The piece of every vertex (0, 1, ... in the order of each piece's first vertex; unused
// vertices get a piece of their own) and the number of pieces among used vertices.
std::vector<uint32_t> VertexPieces(const mesh &m, long long *pieces)
{
    const long long nv = m.VertexCount(), nt = m.TriangleCount();
    std::vector<std::atomic<uint32_t>> parent(nv);
    std::vector<std::atomic<unsigned char>> used(nv);
    ParallelFor(Blocks(nv), [&](long long b) {
        for (long long v = b * block; v < std::min(nv, (b + 1) * block); v++) {
            parent[v].store((uint32_t)v, std::memory_order_relaxed);
            used[v].store(0, std::memory_order_relaxed);
        }
    });
    const uint32_t *ix = m.indices.data();
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++) {
            Unite(parent, ix[3 * t], ix[3 * t + 1]);
            Unite(parent, ix[3 * t], ix[3 * t + 2]);
            for (int k = 0; k < 3; k++)
                used[ix[3 * t + k]].store(1, std::memory_order_relaxed);
        }
    });
    // Roots come first in their sets, so one pass in vertex order numbers every piece.
    std::vector<uint32_t> piece(nv);
    uint32_t next = 0;
    long long count = 0;
    for (long long v = 0; v < nv; v++) {
        uint32_t r = Root(parent, (uint32_t)v);
        piece[v] = r == v ? next++ : piece[r];
        count += r == v && used[v].load(std::memory_order_relaxed);
    }
    *pieces = count;
    return piece;
}

// Triangle edges a -> b with no triangle holding b -> a. Each vertex lists the vertices that
// follow it in its triangles; an edge a -> b is matched when a follows b somewhere.
long long BoundaryEdges(const mesh &m)
{
    const long long nv = m.VertexCount(), nt = m.TriangleCount();
    const uint32_t *ix = m.indices.data();
    // The lists are filled by atomic counters, in no fixed order within a list: the count
    // of matches does not depend on that order.
    std::vector<std::atomic<long long>> first(nv + 1);
    ParallelFor(Blocks(nv + 1), [&](long long b) {
        for (long long v = b * block; v < std::min(nv + 1, (b + 1) * block); v++)
            first[v].store(0, std::memory_order_relaxed);
    });
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long c = 3 * b * block; c < 3 * std::min(nt, (b + 1) * block); c++)
            first[ix[c] + 1].fetch_add(1, std::memory_order_relaxed);
    });
    for (long long v = 0; v < nv; v++)
        first[v + 1].store(first[v + 1].load(std::memory_order_relaxed) + first[v].load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    std::vector<std::atomic<long long>> next(nv);
    for (long long v = 0; v < nv; v++)
        next[v].store(first[v].load(std::memory_order_relaxed), std::memory_order_relaxed);
    scratch<uint32_t> follower(3 * (size_t)nt);
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++)
            for (int k = 0; k < 3; k++)
                follower[next[ix[3 * t + k]].fetch_add(1, std::memory_order_relaxed)] = ix[3 * t + (k + 1) % 3];
    });
    std::vector<long long> open(Blocks(nt), 0);
    ParallelFor((long long)open.size(), [&](long long b) {
        long long count = 0;
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++)
            for (int k = 0; k < 3; k++) {
                const uint32_t a = ix[3 * t + k], to = ix[3 * t + (k + 1) % 3];
                const uint32_t *p = &follower[first[to].load(std::memory_order_relaxed)];
                const uint32_t *end = &follower[0] + first[to + 1].load(std::memory_order_relaxed);
                count += std::find(p, end, a) == end;
            }
        open[b] = count;
    });
    return std::accumulate(open.begin(), open.end(), 0LL);
}

// Drops the vertices no triangle uses; the others keep their order.
void DropUnusedVertices(mesh &m)
{
    const long long nv = m.VertexCount();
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

// The bounding box of m's vertices, in lo and hi; 0 when m has none.
mesh_measures BoundingBox(const mesh &m)
{
    mesh_measures b;
    const long long nv = m.VertexCount();
    std::vector<mesh_measures> part(Blocks(nv));
    ParallelFor(Blocks(nv), [&](long long k) {
        mesh_measures &p = part[k];
        std::copy_n(&m.positions[3 * k * block], 3, p.lo);
        std::copy_n(&m.positions[3 * k * block], 3, p.hi);
        for (long long v = k * block; v < std::min(nv, (k + 1) * block); v++)
            for (int a = 0; a < 3; a++) {
                p.lo[a] = std::min<double>(p.lo[a], m.positions[3 * v + a]);
                p.hi[a] = std::max<double>(p.hi[a], m.positions[3 * v + a]);
            }
    });
    for (size_t k = 0; k < part.size(); k++)
        for (int a = 0; a < 3; a++) {
            b.lo[a] = k == 0 ? part[k].lo[a] : std::min(b.lo[a], part[k].lo[a]);
            b.hi[a] = k == 0 ? part[k].hi[a] : std::max(b.hi[a], part[k].hi[a]);
        }
    return b;
}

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
// as wide as every triangle's extent, so a triangle meets at most 8 cubes.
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
    const mesh_measures box = BoundingBox(m);
    const long long nt = m.TriangleCount();
    std::vector<double> extents(Blocks(nt), 0.0);
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++)
            for (int a = 0; a < 3; a++) {
                float lo = m.positions[3 * (size_t)m.indices[3 * t] + a], hi = lo;
                for (int k = 1; k < 3; k++) {
                    float v = m.positions[3 * (size_t)m.indices[3 * t + k] + a];
                    lo = std::min(lo, v), hi = std::max(hi, v);
                }
                extents[b] = std::max(extents[b], (double)hi - lo);
            }
    });
    const double extent = extents.empty() ? 0 : *std::max_element(extents.begin(), extents.end());
    g.lo = {box.lo[0], box.lo[1], box.lo[2]};
    g.cube = std::max({extent, reach / 64, 1e-30});
    // Fewer cubes than about four per triangle: past that, wider cubes.
    const double most = std::max<double>(1 << 20, 4.0 * nt);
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
    // Counted and placed by atomic counters, in no fixed order within a cube: the nearest
    // distance does not depend on that order.
    const long long cubes = g.n[0] * g.n[1] * g.n[2];
    std::vector<std::atomic<long long>> place(cubes + 1);
    ParallelFor(Blocks(cubes + 1), [&](long long b) {
        for (long long q = b * block; q < std::min(cubes + 1, (b + 1) * block); q++)
            place[q].store(0, std::memory_order_relaxed);
    });
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++)
            visit(t, [&](long long q) { place[q + 1].fetch_add(1, std::memory_order_relaxed); });
    });
    g.first.resize(cubes + 1);
    long long total = 0;
    for (long long q = 0; q <= cubes; q++) {
        total += place[q].load(std::memory_order_relaxed);
        g.first[q] = total;
        place[q].store(total, std::memory_order_relaxed);
    }
    g.triangles.resize(total);
    ParallelFor(Blocks(nt), [&](long long b) {
        for (long long t = b * block; t < std::min(nt, (b + 1) * block); t++)
            visit(t, [&](long long q) { g.triangles[place[q].fetch_add(1, std::memory_order_relaxed)] = (uint32_t)t; });
    });
    return g;
}

// The squared distance from p to the nearest triangle of m within reach, or infinity. The
// cube holding p goes first; then the other cubes within reach, each only while it could
// still hold a nearer triangle, which on a surface close to p skips almost all of them.
double NearestSquared(const triangle_grid &g, const mesh &m, point p, double reach)
{
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z}, v[3] = {p.x, p.y, p.z};
    const long long rings = (long long)std::ceil(reach / g.cube);
    long long c[3];
    for (int a = 0; a < 3; a++)
        c[a] = CubeOf(g, v[a], lo[a], a);
    double best = reach * reach;
    bool found = false;
    auto search = [&](long long x, long long y, long long z) {
        const long long q[3] = {x, y, z};
        double gap = 0;  // squared distance from p to the cube
        for (int a = 0; a < 3; a++) {
            const double c0 = lo[a] + q[a] * g.cube, c1 = c0 + g.cube;
            const double d = v[a] < c0 ? c0 - v[a] : v[a] > c1 ? v[a] - c1 : 0;
            gap += d * d;
        }
        if (gap > best)
            return;
        const long long cube = (z * g.n[1] + y) * g.n[0] + x;
        for (long long j = g.first[cube]; j < g.first[cube + 1]; j++) {
            const uint32_t *ix = &m.indices[3 * (size_t)g.triangles[j]];
            double d = DistanceSquared(p, Position(m, ix[0]), Position(m, ix[1]), Position(m, ix[2]));
            if (d <= best)
                best = d, found = true;
        }
    };
    search(c[0], c[1], c[2]);
    // Ring r of cubes around p's is at least (r - 1) cubes away.
    for (long long r = 1; r <= rings && ((double)(r - 1) * g.cube) * ((double)(r - 1) * g.cube) <= best; r++)
        for (long long z = std::max(0LL, c[2] - r); z <= std::min(g.n[2] - 1, c[2] + r); z++)
            for (long long y = std::max(0LL, c[1] - r); y <= std::min(g.n[1] - 1, c[1] + r); y++) {
                if (std::llabs(z - c[2]) == r || std::llabs(y - c[1]) == r) {
                    for (long long x = std::max(0LL, c[0] - r); x <= std::min(g.n[0] - 1, c[0] + r); x++)
                        search(x, y, z);
                } else {  // within the ring's z and y faces: only its two x ends
                    if (c[0] - r >= 0)
                        search(c[0] - r, y, z);
                    if (c[0] + r < g.n[0])
                        search(c[0] + r, y, z);
                }
            }
    return found ? best : std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------------------------------
// Simplification

// The triangles of m in `slabs` runs across its longest axis by centroid, with the cuts
// where (k + shift) / slabs of the triangles lie below (k = 0, 1, ...; a cut at 0 or at the
// whole is left out). Centroids are placed in 65536 bins along the axis, and cuts fall
// between bins.
std::vector<std::vector<uint32_t>> SlabsAlongLongestAxis(const mesh &m, int slabs, double shift)
{
    const long long nt = m.TriangleCount();
    const mesh_measures box = BoundingBox(m);
    int axis = 0;
    for (int a = 1; a < 3; a++)
        if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis])
            axis = a;
    const int bins = 1 << 16;
    const double lo = box.lo[axis], width = std::max(box.hi[axis] - lo, 1e-30);
    std::vector<uint32_t> bin(nt);
    std::vector<long long> count(bins, 0);
    for (long long t = 0; t < nt; t++) {
        double c = 0;
        for (int k = 0; k < 3; k++)
            c += m.positions[3 * (size_t)m.indices[3 * t + k] + axis];
        bin[t] = (uint32_t)std::min<double>(bins - 1, std::max(0.0, std::floor((c / 3 - lo) / width * bins)));
        count[bin[t]]++;
    }
    std::vector<double> cuts;  // in triangles below the cut
    for (int k = 0; k <= slabs; k++)
        if (k + shift > 0 && k + shift < slabs)
            cuts.push_back((k + shift) * (double)nt / slabs);
    // The slab of each bin: the number of cuts at or below the triangles before it.
    std::vector<int> slab_of(bins);
    long long below = 0;
    size_t passed = 0;
    for (int b = 0; b < bins; b++) {
        while (passed < cuts.size() && cuts[passed] <= (double)below)
            passed++;
        slab_of[b] = (int)passed;
        below += count[b];
    }
    std::vector<std::vector<uint32_t>> parts(cuts.size() + 1);
    for (long long t = 0; t < nt; t++)
        parts[slab_of[bin[t]]].push_back((uint32_t)t);
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const std::vector<uint32_t> &p) { return p.empty(); }),
                parts.end());
    return parts;
}

// One meshoptimizer run over triangles `part` of m, on a compact copy of their vertices,
// with every border locked (the mesh's own and the part's cuts). Appends the reduced
// triangles, in m's vertex numbers, to out; returns meshoptimizer's error estimate in world
// units.
double SimplifyPart(const mesh &m, const std::vector<uint32_t> &part, double target_error, std::vector<uint32_t> &out)
{
    std::vector<uint32_t> used;
    used.reserve(3 * part.size());
    for (uint32_t t : part)
        used.insert(used.end(), &m.indices[3 * (size_t)t], &m.indices[3 * (size_t)t] + 3);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<float> positions(3 * used.size());
    for (size_t v = 0; v < used.size(); v++)
        std::copy_n(&m.positions[3 * (size_t)used[v]], 3, &positions[3 * v]);
    std::vector<uint32_t> local(3 * part.size());
    for (size_t c = 0; c < local.size(); c++)
        local[c] = (uint32_t)(std::lower_bound(used.begin(), used.end(), m.indices[3 * (size_t)part[c / 3] + c % 3]) -
                              used.begin());
    // meshoptimizer takes and returns errors relative to the mesh's extent.
    const float scale = meshopt_simplifyScale(positions.data(), used.size(), 3 * sizeof(float));
    std::vector<uint32_t> reduced(local.size());
    float error = 0;
    reduced.resize(meshopt_simplify(reduced.data(), local.data(), local.size(), positions.data(), used.size(),
                                    3 * sizeof(float), 0, (float)(target_error / scale), meshopt_SimplifyLockBorder,
                                    &error));
    for (uint32_t v : reduced)
        out.push_back(used[v]);
    return (double)error * scale;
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

void WeldKeys(uint64_t *corner_keys, size_t n, uint64_t key_limit, std::vector<uint64_t> &vertex_keys,
              std::vector<uint32_t> &indices)
{
    if (n > UINT32_MAX)
        throw std::length_error("too many triangle corners to weld");
    scratch<uint64_t> spare;
    scratch<uint32_t> corner_buffer, spare_corners;
    const sorted_corners<uint64_t> sorted = SortCorners(corner_keys, n, key_limit, spare, corner_buffer, spare_corners);
    const uint64_t *keys = sorted.keys;
    const uint32_t *corners = sorted.corners;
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

void OrderVerticesByFirstUse(mesh &m)
{
    const long long nv = m.VertexCount(), nc = (long long)m.indices.size();
    // The first corner of each vertex, by atomic minimum; then the corners that are first
    // uses, counted per block, number the vertices in corner order.
    std::vector<std::atomic<uint32_t>> first(nv);
    ParallelFor(Blocks(nv), [&](long long b) {
        for (long long v = b * block; v < std::min(nv, (b + 1) * block); v++)
            first[v].store(UINT32_MAX, std::memory_order_relaxed);
    });
    ParallelFor(Blocks(nc), [&](long long b) {
        for (long long c = b * block; c < std::min(nc, (b + 1) * block); c++) {
            std::atomic<uint32_t> &f = first[m.indices[c]];
            uint32_t seen = f.load(std::memory_order_relaxed);
            while ((uint32_t)c < seen && !f.compare_exchange_weak(seen, (uint32_t)c, std::memory_order_relaxed)) {
            }
        }
    });
    std::vector<long long> start(Blocks(nc));
    ParallelFor(Blocks(nc), [&](long long b) {
        long long n = 0;
        for (long long c = b * block; c < std::min(nc, (b + 1) * block); c++)
            n += first[m.indices[c]].load(std::memory_order_relaxed) == (uint32_t)c;
        start[b] = n;
    });
    const long long used = PrefixSums(start);
    std::vector<uint32_t> renumber(nv, UINT32_MAX);
    std::vector<float> positions(3 * (size_t)used);
    ParallelFor(Blocks(nc), [&](long long b) {
        long long next = start[b];
        for (long long c = b * block; c < std::min(nc, (b + 1) * block); c++) {
            const uint32_t v = m.indices[c];
            if (first[v].load(std::memory_order_relaxed) == (uint32_t)c) {
                renumber[v] = (uint32_t)next;
                std::copy_n(&m.positions[3 * (size_t)v], 3, &positions[3 * (size_t)next]);
                next++;
            }
        }
    });
    ParallelFor(Blocks(nc), [&](long long b) {
        for (long long c = b * block; c < std::min(nc, (b + 1) * block); c++)
            m.indices[c] = renumber[m.indices[c]];
    });
    m.positions = std::move(positions);  // a vertex no triangle uses is dropped
}

void TranslateMesh(mesh &m, const double offset[3])
{
    for (size_t i = 0; i < m.positions.size(); i++)
        m.positions[i] = (float)((double)m.positions[i] + offset[i % 3]);
}

mesh_measures MeasureMesh(const mesh &m)
{
    mesh_measures r;
    r.vertices = m.VertexCount();
    r.triangles = m.TriangleCount();
    const long long nt = r.triangles;
    const mesh_measures box = BoundingBox(m);
    std::copy_n(box.lo, 3, r.lo);
    std::copy_n(box.hi, 3, r.hi);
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
    std::vector<double> area(m.VertexCount(), 0.0);  // by piece number, which is below the vertex count
    for (long long t = 0; t < m.TriangleCount(); t++) {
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
    r.triangles_before = m.TriangleCount();
    if (m.indices.empty())
        return r;
    // meshoptimizer runs on one thread: a large mesh is cut into slabs across its longest
    // axis, simplified side by side with the cuts locked as borders, then cut again halfway
    // between the first cuts so that their seams are simplified too. The slab count follows
    // the size alone, so the result does not depend on the thread count.
    const int slabs = (int)std::min<long long>(64, std::max<long long>(1, r.triangles_before / 250000));
    for (int round = 0; round < (slabs > 1 ? 2 : 1); round++) {
        const std::vector<std::vector<uint32_t>> parts = SlabsAlongLongestAxis(m, slabs, round * 0.5);
        std::vector<std::vector<uint32_t>> reduced(parts.size());
        std::vector<double> error(parts.size(), 0.0);
        ParallelFor((long long)parts.size(), [&](long long p) {
            error[p] = SimplifyPart(m, parts[p], target_error, reduced[p]);
        });
        m.indices.clear();
        for (size_t p = 0; p < parts.size(); p++) {
            m.indices.insert(m.indices.end(), reduced[p].begin(), reduced[p].end());
            r.estimate = std::max(r.estimate, error[p]);
        }
    }
    DropUnusedVertices(m);
    r.triangles_after = m.TriangleCount();
    return r;
}

deviation MeasureDeviation(const mesh &reduced, const mesh &full, double bound, double reach)
{
    deviation r;
    const long long nt = reduced.TriangleCount();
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

std::vector<float> DistancesToMesh(const float *points, long long n, const mesh &full, double reach)
{
    std::vector<float> distance(n > 0 ? n : 0);
    if (n <= 0)
        return distance;
    const triangle_grid g = BucketTriangles(full, reach);
    ParallelFor(Blocks(n), [&](long long b) {
        for (long long i = b * block; i < std::min(n, (b + 1) * block); i++) {
            const point p = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
            distance[i] = (float)std::sqrt(NearestSquared(g, full, p, reach));
        }
    });
    return distance;
}

bounded_simplify SimplifyWithinBound(mesh &m, double bound, double reach, int attempts)
{
    bounded_simplify r;
    const mesh full = m;
    r.target = bound;
    for (;;) {
        m = full;
        r.result = SimplifyMesh(m, r.target);
        r.attempts++;
        r.measured = MeasureDeviation(m, full, bound, reach);
        if (r.measured.within >= std::ceil(0.999 * r.measured.points) || r.attempts >= attempts ||
            !(r.measured.p999 > 0))
            return r;
        // The real deviation grows about as the target does: aim the 99.9th percentile at 95 %
        // of the bound.
        r.target *= std::min(0.7, 0.95 * bound / std::min(r.measured.p999, 1e300));
    }
}
