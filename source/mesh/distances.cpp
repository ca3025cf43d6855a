// Distances to a surface: point to triangle, triangles bucketed by cubes, a reduced surface's deviation.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"
#include "mesh/point.h"

// The triangles of a mesh bucketed by the cubes of a grid they overlap: every cube a
// triangle's bounding box meets holds it. A cube is at least as wide as almost every
// triangle's extent, so most triangles meet at most 8 cubes.
struct triangle_grid {
    point lo;
    double cube = 1;
    long long n[3] = {1, 1, 1};
    std::unique_ptr<uint32_t[]> first;  // cube q's triangles are at first[q] .. first[q + 1] - 1
    std::unique_ptr<uint32_t[]> triangles;
};

namespace {

// The cube along `axis` that holds v, clamped to the grid; the first for a coordinate that is
// not a number.
long long FindCube(const triangle_grid &g, double v, double lo, int axis)
{
    const double q = std::floor((v - lo) / g.cube);
    if (!(q > 0))
        return 0;
    return q < (double)(g.n[axis] - 1) ? (long long)q : g.n[axis] - 1;
}

// The rings of cubes a search within `reach` may visit: never more than the grid has, so
// that a reach past the surface's extent, or one that is not a number, costs no more than
// the whole grid.
long long CountRings(const triangle_grid &g, double reach)
{
    const long long most = std::max({g.n[0], g.n[1], g.n[2]});
    const double rings = std::ceil(reach / g.cube);
    return rings >= 0 && rings < (double)most ? (long long)rings : most;
}

triangle_grid BucketTriangles(const mesh &m, double reach)
{
    triangle_grid g;
    const mesh_box box = MeasureBox(m);
    const long long nt = m.TriangleCount();
    // Each triangle's extent (its widest axis); the cubes as wide as the median. A query
    // scans every triangle of its own cube, so narrow cubes pay; the wider triangles of a
    // simplified flat region go into the few cubes their planes cross, not their whole boxes.
    // The median of every step-th triangle's: the width only sets the speed.
    const long long step = std::max(1LL, nt / (1 << 18)), sampled = (nt + step - 1) / step;
    std::vector<float> extents(sampled);
    ParallelFor(CountBlocks(sampled), [&](long long b) {
        for (long long i = b * mesh_block; i < std::min(sampled, (b + 1) * mesh_block); i++) {
            const long long t = i * step;
            float widest = 0;
            for (int a = 0; a < 3; a++) {
                float lo = m.positions[3 * (size_t)m.indices[3 * t] + a], hi = lo;
                for (int k = 1; k < 3; k++) {
                    float v = m.positions[3 * (size_t)m.indices[3 * t + k] + a];
                    lo = std::min(lo, v), hi = std::max(hi, v);
                }
                widest = std::max(widest, hi - lo);
            }
            extents[i] = widest;
        }
    });
    double extent = 0;
    if (sampled > 0) {
        const size_t rank = (size_t)(sampled - 1) / 2;
        std::nth_element(extents.begin(), extents.begin() + rank, extents.end());
        extent = extents[rank];
    }
    extents = std::vector<float>();
    g.lo = {box.lo[0], box.lo[1], box.lo[2]};
    // A reach past the box's diagonal finds nothing more: capped there, a bound of any size
    // costs what one as wide as the surface costs.
    double diagonal = 0;
    for (int a = 0; a < 3; a++)
        diagonal += (box.hi[a] - box.lo[a]) * (box.hi[a] - box.lo[a]);
    diagonal = std::sqrt(diagonal);
    const double wide = reach < diagonal ? reach : diagonal;  // a reach that is not a number: the diagonal
    g.cube = std::max({extent, wide / 64, 1e-30});
    // Coordinates too large to span (infinite, not numbers, or a box past what a double's
    // cubes can count) go into one cube: every query then reads every triangle, and ends.
    bool one_cube = !std::isfinite(g.cube) || !std::isfinite(diagonal) || !std::isfinite(g.lo.x) ||
                    !std::isfinite(g.lo.y) || !std::isfinite(g.lo.z);
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z};
    // Each triangle goes into every cube its bounding box meets that its plane comes near.
    // The plane test keeps a margin over its rounding, and a triangle too thin for its
    // normal to be trusted keeps its whole box.
    auto visit = [&](long long t, auto f) {
        const uint32_t *ix = &m.indices[3 * t];
        long long c0[3], c1[3];
        for (int a = 0; a < 3; a++) {
            float vlo = m.positions[3 * (size_t)ix[0] + a], vhi = vlo;
            for (int k = 1; k < 3; k++) {
                float v = m.positions[3 * (size_t)ix[k] + a];
                vlo = std::min(vlo, v), vhi = std::max(vhi, v);
            }
            c0[a] = FindCube(g, vlo, lo[a], a), c1[a] = FindCube(g, vhi, lo[a], a);
        }
        const point a = VertexPoint(m, ix[0]), ab = Sub(VertexPoint(m, ix[1]), a), ac = Sub(VertexPoint(m, ix[2]), a);
        const point n = Cross(ab, ac);
        const double n1 = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
        const bool flat = n1 * n1 > 1e-12 * Dot(ab, ab) * Dot(ac, ac);
        const double spread = std::max({std::fabs(ab.x), std::fabs(ab.y), std::fabs(ab.z), std::fabs(ac.x),
                                        std::fabs(ac.y), std::fabs(ac.z)});
        const double near = n1 * (0.5 * g.cube * (1 + 1e-6) + 1e-6 * spread);
        const bool single = c0[0] == c1[0] && c0[1] == c1[1] && c0[2] == c1[2];
        for (long long z = c0[2]; z <= c1[2]; z++)
            for (long long y = c0[1]; y <= c1[1]; y++)
                for (long long x = c0[0]; x <= c1[0]; x++) {
                    if (flat && !single) {
                        const point centre = {lo[0] + ((double)x + 0.5) * g.cube, lo[1] + ((double)y + 0.5) * g.cube,
                                              lo[2] + ((double)z + 0.5) * g.cube};
                        if (std::fabs(Dot(n, Sub(centre, a))) > near)
                            continue;
                    }
                    f((z * g.n[1] + y) * g.n[0] + x);
                }
    };
    // Fewer cubes than about two per triangle, and fewer entries than about sixteen (and
    // than 32-bit offsets hold): past either, wider cubes. It ends: a single cube would hold
    // every triangle once.
    const double most_cubes = std::max<double>(1 << 20, 2.0 * nt);
    const double most_entries = std::min<double>(std::max<double>(1 << 20, 16.0 * nt), UINT32_MAX);
    // Counted by atomic counters (the count also tells whether the cubes are wide enough),
    // then placed by them, in no fixed order within a cube: the nearest distance does not
    // depend on that order.
    std::unique_ptr<std::atomic<uint32_t>[]> place;
    std::vector<long long> sums;
    for (;;) {
        double cubes = 1;
        for (int a = 0; a < 3; a++)
            cubes *= std::floor((box.hi[a] - box.lo[a]) / g.cube) + 1;
        one_cube = one_cube || !std::isfinite(g.cube) || !(cubes >= 1);
        if (one_cube || cubes <= most_cubes) {
            for (int a = 0; a < 3; a++)
                g.n[a] = one_cube ? 1 : (long long)std::floor((box.hi[a] - box.lo[a]) / g.cube) + 1;
            const long long count = g.n[0] * g.n[1] * g.n[2] + 1;
            place.reset(new std::atomic<uint32_t>[count]);  // zeroed below, on the fill threads
            ParallelFor(CountBlocks(count), [&](long long b) {
                for (long long q = b * mesh_block; q < std::min(count, (b + 1) * mesh_block); q++)
                    place[q].store(0, std::memory_order_relaxed);
            });
            // A cube counts each triangle at most once: no count wraps.
            ParallelFor(CountBlocks(nt), [&](long long b) {
                for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
                    visit(t, [&](long long q) { place[q + 1].fetch_add(1, std::memory_order_relaxed); });
            });
            // Each block of cubes' sum, then the blocks' in order.
            sums.assign(CountBlocks(count), 0);
            ParallelFor(CountBlocks(count), [&](long long b) {
                long long e = 0;
                for (long long q = b * mesh_block; q < std::min(count, (b + 1) * mesh_block); q++)
                    e += place[q].load(std::memory_order_relaxed);
                sums[b] = e;
            });
            double entries = 0;
            for (long long e : sums)
                entries += (double)e;
            if (one_cube || entries <= most_entries)
                break;
        }
        g.cube *= 1.25;
    }
    const long long cubes = g.n[0] * g.n[1] * g.n[2];
    g.first.reset(new uint32_t[cubes + 1]);  // every offset written below
    // Each block of cubes starts where the blocks before it end.
    long long total = 0;
    for (long long &e : sums) {
        const long long start = total;
        total += e;
        e = start;
    }
    ParallelFor(CountBlocks(cubes + 1), [&](long long b) {
        uint32_t running = (uint32_t)sums[b];
        for (long long q = b * mesh_block; q < std::min(cubes + 1, (b + 1) * mesh_block); q++) {
            running += place[q].load(std::memory_order_relaxed);
            g.first[q] = running;
            place[q].store(running, std::memory_order_relaxed);
        }
    });
    g.triangles.reset(new uint32_t[total]);  // every entry written below
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
            visit(t, [&](long long q) { g.triangles[place[q].fetch_add(1, std::memory_order_relaxed)] = (uint32_t)t; });
    });
    return g;
}

// The squared distance from p to the nearest triangle of m within reach, or infinity. The
// cube holding p goes first; then the other cubes within reach, each only while it could
// still hold a nearer triangle, which on a surface close to p skips almost all of them. With
// `enough` (squared) above 0, the first triangle found that near ends the search.
// scan(j0, j1, best, found) measures the triangles at g.triangles[j0 .. j1 - 1].
template <class Scan>
double NearestSquaredBy(const triangle_grid &g, point p, double reach, double enough, Scan scan)
{
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z}, v[3] = {p.x, p.y, p.z};
    const long long rings = CountRings(g, reach);
    long long c[3];
    for (int a = 0; a < 3; a++)
        c[a] = FindCube(g, v[a], lo[a], a);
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
        if (gap > best || best <= enough)
            return;
        const long long cube = (z * g.n[1] + y) * g.n[0] + x;
        scan(g.first[cube], g.first[cube + 1], best, found);
    };
    search(c[0], c[1], c[2]);
    // Ring r of cubes around p's is at least (r - 1) cubes away.
    for (long long r = 1; r <= rings && ((double)(r - 1) * g.cube) * ((double)(r - 1) * g.cube) <= best && best > enough;
         r++)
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

double NearestSquared(const triangle_grid &g, const mesh &m, point p, double reach, double enough = 0)
{
    return NearestSquaredBy(g, p, reach, enough, [&](uint32_t j0, uint32_t j1, double &best, bool &found) {
        for (uint32_t j = j0; j < j1; j++) {
            const uint32_t *ix = &m.indices[3 * (size_t)g.triangles[j]];
            double d = DistanceSquared(p, VertexPoint(m, ix[0]), VertexPoint(m, ix[1]), VertexPoint(m, ix[2]));
            if (d <= best)
                best = d, found = true;
        }
    });
}

// Four doubles, one per point of a group, and the all-ones or all-zeros lanes comparing them
// gives. Each lane is rounded as the scalar code rounds it. Built for AVX2 and taken where
// the processor has it: split into SSE2 halves it was slower than one point at a time.
typedef double lanes __attribute__((vector_size(32)));
typedef long long lane_mask __attribute__((vector_size(32)));
#define WIDE_LANES __attribute__((target("avx2")))

WIDE_LANES inline bool Any(lane_mask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// The distance squared of NearestPointSquared in each lane (v: the points' x, y and z lanes):
// lane by lane the same operations in the same order, the regions chosen in the same order.
// A lane whose triangle is degenerate is set in *degenerate and left for the scalar code.
// Four points in lanes, or four corners of triangles.
struct lane_point {
    lanes x, y, z;
};
WIDE_LANES inline lane_point Sub(lane_point a, lane_point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// P is point (one triangle against four points) or lane_point (four triangles against one
// point, the same in every lane of v).
template <class P>
WIDE_LANES inline void DistanceSquared4(const lanes v[3], P a, P b, P c, lanes *out, lane_mask *degenerate)
{
    const P ab = Sub(b, a), ac = Sub(c, a);
    const lanes apx = v[0] - a.x, apy = v[1] - a.y, apz = v[2] - a.z;
    const lanes d1 = ab.x * apx + ab.y * apy + ab.z * apz, d2 = ac.x * apx + ac.y * apy + ac.z * apz;
    const lanes bpx = v[0] - b.x, bpy = v[1] - b.y, bpz = v[2] - b.z;
    const lanes d3 = ab.x * bpx + ab.y * bpy + ab.z * bpz, d4 = ac.x * bpx + ac.y * bpy + ac.z * bpz;
    const lanes cpx = v[0] - c.x, cpy = v[1] - c.y, cpz = v[2] - c.z;
    const lanes d5 = ab.x * cpx + ab.y * cpy + ab.z * cpz, d6 = ac.x * cpx + ac.y * cpy + ac.z * cpz;
    const lanes vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    const lane_mask r1 = (d1 <= 0) & (d2 <= 0);
    const lane_mask r2 = (d3 >= 0) & (d4 <= d3);
    const lane_mask r3 = (vc <= 0) & (d1 >= 0) & (d3 <= 0);
    const lane_mask r4 = (d6 >= 0) & (d5 <= d6);
    const lane_mask r5 = (vb <= 0) & (d2 >= 0) & (d6 <= 0);
    const lanes e43 = d4 - d3, e56 = d5 - d6;
    const lane_mask r6 = (va <= 0) & (e43 >= 0) & (e56 >= 0);
    const lanes denom = va + vb + vc;
    const lanes zero = {0, 0, 0, 0}, one = {1, 1, 1, 1};
    // The earliest region that holds wins: the later ones are written first.
    lanes s = vb / denom, t = vc / denom;
    const lanes w6 = e43 / (e43 + e56);
    s = r6 ? one - w6 : s, t = r6 ? w6 : t;
    s = r5 ? zero : s, t = r5 ? d2 / (d2 - d6) : t;
    s = r4 ? zero : s, t = r4 ? one : t;
    s = r3 ? d1 / (d1 - d3) : s, t = r3 ? zero : t;
    s = r2 ? one : s, t = r2 ? zero : t;
    s = r1 ? zero : s, t = r1 ? zero : t;
    *degenerate = ~(r1 | r2 | r3 | r4 | r5 | r6) & ~(denom > 0);
    const lanes dx = v[0] - (a.x + ab.x * s + ac.x * t), dy = v[1] - (a.y + ab.y * s + ac.y * t),
                dz = v[2] - (a.z + ab.z * s + ac.z * t);
    *out = dx * dx + dy * dy + dz * dz;
}

// Four points' search for their nearest triangles: the points, and each one's nearest
// squared distance so far.
struct group_search {
    const triangle_grid *g;
    const mesh *m;
    point p[4];
    lanes v[3];      // the points' x, y and z
    lanes best;      // squared, world units; reach squared at first
    lane_mask found; // a triangle within reach was met
};

// Every triangle of cube (x, y, z) against the points that the cube could hold a nearer
// triangle for (and the others alike: a distance is a distance).
WIDE_LANES void SearchCube4(group_search &s, long long x, long long y, long long z)
{
    const triangle_grid &g = *s.g;
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z};
    const long long q[3] = {x, y, z};
    const lanes zero = {0, 0, 0, 0};
    lanes gap = zero;  // squared distance from each point to the cube
    for (int a = 0; a < 3; a++) {
        const double c0 = lo[a] + q[a] * g.cube, c1 = c0 + g.cube;
        const lanes below = c0 - s.v[a], above = s.v[a] - c1;
        const lanes d = s.v[a] < c0 ? below : s.v[a] > c1 ? above : zero;
        gap += d * d;
    }
    if (!Any(gap <= s.best))
        return;
    const mesh &m = *s.m;
    const long long cube = (z * g.n[1] + y) * g.n[0] + x;
    for (uint32_t j = g.first[cube]; j < g.first[cube + 1]; j++) {
        const uint32_t *ix = &m.indices[3 * (size_t)g.triangles[j]];
        const point a = VertexPoint(m, ix[0]), b = VertexPoint(m, ix[1]), c = VertexPoint(m, ix[2]);
        lanes d;
        lane_mask degenerate;
        DistanceSquared4(s.v, a, b, c, &d, &degenerate);
        if (Any(degenerate))
            for (int i = 0; i < 4; i++)
                if (degenerate[i])
                    d[i] = DistanceSquared(s.p[i], a, b, c);
        const lane_mask nearer = d <= s.best;
        s.found |= nearer;
        s.best = nearer ? d : s.best;
    }
}

// The triangles g.triangles[j0 .. j1 - 1] against one point, four at a time in the lanes (a
// short last group repeats its last triangle), each nearer one taken in their order.
WIDE_LANES void ScanTrianglesOne(const triangle_grid &g, const mesh &m, point p, uint32_t j0, uint32_t j1, double &best,
                                 bool &found)
{
    const lanes v[3] = {{p.x, p.x, p.x, p.x}, {p.y, p.y, p.y, p.y}, {p.z, p.z, p.z, p.z}};
    for (uint32_t j = j0; j < j1; j += 4) {
        point corner[4][3];
        lane_point a, b, c;
        for (int k = 0; k < 4; k++) {
            const uint32_t *ix = &m.indices[3 * (size_t)g.triangles[std::min(j + k, j1 - 1)]];
            for (int i = 0; i < 3; i++)
                corner[k][i] = VertexPoint(m, ix[i]);
            a.x[k] = corner[k][0].x, a.y[k] = corner[k][0].y, a.z[k] = corner[k][0].z;
            b.x[k] = corner[k][1].x, b.y[k] = corner[k][1].y, b.z[k] = corner[k][1].z;
            c.x[k] = corner[k][2].x, c.y[k] = corner[k][2].y, c.z[k] = corner[k][2].z;
        }
        lanes d;
        lane_mask degenerate;
        DistanceSquared4(v, a, b, c, &d, &degenerate);
        for (uint32_t k = 0; k < 4 && j + k < j1; k++) {
            const double dk = degenerate[k] ? DistanceSquared(p, corner[k][0], corner[k][1], corner[k][2]) : d[k];
            if (dk <= best)
                best = dk, found = true;
        }
    }
}

// NearestSquared with the triangles of each cube four at a time.
double NearestSquaredOne(const triangle_grid &g, const mesh &m, point p, double reach)
{
    return NearestSquaredBy(g, p, reach, 0, [&](uint32_t j0, uint32_t j1, double &best, bool &found) {
        ScanTrianglesOne(g, m, p, j0, j1, best, found);
    });
}

// NearestSquared for four points at once, each result the one NearestSquared gives: points
// near each other (a triangle's samples, a run of a surface's vertices) read each cube's
// triangles once for all four. The cubes go in rings around the box of the points' cubes,
// each ring while it could still hold a nearer triangle for one of them; points spread
// wider than two cubes on an axis are searched one by one, four triangles at a time.
WIDE_LANES void NearestSquared4(const triangle_grid &g, const mesh &m, const point p[4], double reach, double out[4])
{
    const double lo[3] = {g.lo.x, g.lo.y, g.lo.z};
    long long box0[3], box1[3];
    for (int a = 0; a < 3; a++) {
        box0[a] = g.n[a], box1[a] = -1;
        for (int i = 0; i < 4; i++) {
            const long long c = FindCube(g, a == 0 ? p[i].x : a == 1 ? p[i].y : p[i].z, lo[a], a);
            box0[a] = std::min(box0[a], c), box1[a] = std::max(box1[a], c);
        }
        if (box1[a] - box0[a] > 1) {
            for (int i = 0; i < 4; i++)
                out[i] = NearestSquaredOne(g, m, p[i], reach);
            return;
        }
    }
    group_search s;
    s.g = &g, s.m = &m;
    for (int i = 0; i < 4; i++) {
        s.p[i] = p[i];
        s.v[0][i] = p[i].x, s.v[1][i] = p[i].y, s.v[2][i] = p[i].z;
        s.best[i] = reach * reach;
        s.found[i] = 0;
    }
    const long long rings = CountRings(g, reach);
    // Ring r of cubes around the box is at least (r - 1) cubes away from every point.
    for (long long r = 0; r <= rings; r++) {
        const double apart = r > 0 ? (double)(r - 1) * g.cube : 0;
        if (!Any(apart * apart <= s.best))
            break;
        const long long x0 = box0[0] - r, x1 = box1[0] + r;
        for (long long z = std::max(0LL, box0[2] - r); z <= std::min(g.n[2] - 1, box1[2] + r); z++)
            for (long long y = std::max(0LL, box0[1] - r); y <= std::min(g.n[1] - 1, box1[1] + r); y++) {
                if (r == 0 || z == box0[2] - r || z == box1[2] + r || y == box0[1] - r || y == box1[1] + r) {
                    for (long long x = std::max(0LL, x0); x <= std::min(g.n[0] - 1, x1); x++)
                        SearchCube4(s, x, y, z);
                } else {  // within the ring's z and y faces: only its two x ends
                    if (x0 >= 0)
                        SearchCube4(s, x0, y, z);
                    if (x1 < g.n[0])
                        SearchCube4(s, x1, y, z);
                }
            }
    }
    for (int i = 0; i < 4; i++)
        out[i] = s.found[i] ? s.best[i] : std::numeric_limits<double>::infinity();
}

// The nearest squared distances of four points, four at once where the processor allows.
void NearestSquaredOfFour(const triangle_grid &g, const mesh &m, const point p[4], double reach, double out[4])
{
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        NearestSquared4(g, m, p, reach, out);
    } else {
        for (int i = 0; i < 4; i++)
            out[i] = NearestSquared(g, m, p[i], reach);
    }
}

} // namespace

deviation SummariseDistances(std::vector<float> &distance, double bound)
{
    deviation r;
    r.points = (long long)distance.size();
    if (distance.empty())
        return r;
    for (float d : distance) {
        r.within += d <= bound;
        r.largest = std::max(r.largest, (double)d);
    }
    const size_t rank = std::min(distance.size() - 1, (size_t)std::ceil(0.999 * distance.size()) - 1);
    std::nth_element(distance.begin(), distance.begin() + rank, distance.end());
    r.p999 = distance[rank];
    return r;
}

deviation MeasureDeviation(const mesh &reduced, const mesh &full, double bound, double reach)
{
    std::vector<float> distance = MeasureSampleDistances(reduced, full, reach);
    return SummariseDistances(distance, bound);
}

bucketed_surface BucketSurface(const mesh &full, double reach)
{
    bucketed_surface b;
    b.full = &full;
    b.reach = reach;
    b.grid = std::make_shared<const triangle_grid>(BucketTriangles(full, reach));
    return b;
}

std::vector<float> MeasureSampleDistances(const mesh &reduced, const mesh &full, double reach)
{
    if (reduced.TriangleCount() == 0)
        return {};
    return MeasureSampleDistances(reduced, BucketSurface(full, reach));
}

std::vector<float> MeasureSampleDistances(const mesh &reduced, const bucketed_surface &surface)
{
    const long long nt = reduced.TriangleCount();
    if (nt == 0)
        return {};
    const triangle_grid &g = *surface.grid;
    const mesh &full = *surface.full;
    const double reach = surface.reach;
    std::vector<float> distance(4 * (size_t)nt);  // per triangle: centroid, then its edges' midpoints
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++) {
            const uint32_t *ix = &reduced.indices[3 * t];
            point p[3] = {VertexPoint(reduced, ix[0]), VertexPoint(reduced, ix[1]), VertexPoint(reduced, ix[2])};
            point samples[4] = {{(p[0].x + p[1].x + p[2].x) / 3, (p[0].y + p[1].y + p[2].y) / 3,
                                 (p[0].z + p[1].z + p[2].z) / 3}};
            for (int k = 0; k < 3; k++) {
                const point &a = p[k], &c = p[(k + 1) % 3];
                samples[1 + k] = {(a.x + c.x) / 2, (a.y + c.y) / 2, (a.z + c.z) / 2};
            }
            double nearest[4];
            NearestSquaredOfFour(g, full, samples, reach, nearest);
            for (int s = 0; s < 4; s++)
                distance[4 * t + s] = (float)std::sqrt(nearest[s]);
        }
    });
    return distance;
}

__attribute__((noinline)) bool IsNearSurface(const bucketed_surface &surface, point p, double distance)
{
    return NearestSquared(*surface.grid, *surface.full, p, surface.reach, distance * distance) <= distance * distance;
}

std::vector<float> MeasureDistances(const float *points, long long n, const mesh &full, double reach)
{
    std::vector<float> distance(n > 0 ? n : 0);
    if (n <= 0)
        return distance;
    const triangle_grid g = BucketTriangles(full, reach);
    ParallelFor(CountBlocks(n), [&](long long b) {
        // Four points at a time, a short last group filled with copies of its first point.
        const long long end = std::min(n, (b + 1) * mesh_block);
        for (long long i = b * mesh_block; i < end; i += 4) {
            point p[4];
            for (int k = 0; k < 4; k++) {
                const long long at = i + k < end ? i + k : i;
                p[k] = {points[3 * at], points[3 * at + 1], points[3 * at + 2]};
            }
            double nearest[4];
            NearestSquaredOfFour(g, full, p, reach, nearest);
            for (int k = 0; k < 4 && i + k < end; k++)
                distance[i + k] = (float)std::sqrt(nearest[k]);
        }
    });
    return distance;
}
