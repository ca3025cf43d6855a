// Smoothing of a label volume's interfaces. Passes:
//   1. the filter: a windowed-sinc low pass over each vertex's neighbours (Taubin, "Optimal
//      surface smoothing as filter design", 1996: a sum of Chebyshev polynomials of the
//      neighbour average, which neither shrinks the surface nor drifts it), every vertex
//      moved once for all the labels that share it; this gives each vertex its target;
//   2. the approach: a few stages, each moving every vertex towards its target by no more than
//      its triangles' distance to the nearest voxel grid point, so that no grid point is ever
//      crossed, and never past half a voxel from its start on any axis;
//   3. in each stage, the vertices of a triangle that would turn by 90 degrees or more pulled
//      back towards the stage's start.
//
// Why no grid point is crossed: all distances here are in voxel units (each axis divided by its
// voxel size). A triangle whose corners each move by less than its distance D to every grid
// point sweeps no grid point, since each of its points moves no farther than its farthest
// corner. So every voxel's grid point stays inside its own label's closed mesh and outside
// every other, whatever the filter asked. D starts at 1 / (2 sqrt 2) or more (the nearest case
// is a corner off the tetrahedra's shared diagonal, cut off alone), and the stages let a vertex
// whose triangles lie farther from the grid points go farther.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/labels.h"
#include "mesh/point.h"

// The largest move of a vertex from where it started along each axis, voxel units: under
// half a voxel. No move is longer than largest_reach.
static const double largest_move = 0.49;
static const double largest_reach = label_clearance_reach;  // largest_move times the root of 3

// How much of its triangles' distance to the grid points a vertex may move in one stage: short
// of all of it, so that float rounding cannot reach a grid point.
static const double move_share = 0.95;

// No triangle of the unsmoothed interfaces is nearer than this to a grid point, voxel units:
// the first stage measures only the triangles of vertices that want to go farther.
static const double unsmoothed_clearance = 0.35355339;

// Stages of the approach: the first moves most vertices all the way; the second lets those
// held back near a grid point go on from where the first left them (on a ball of radius 14
// voxels: mean distance to its sphere 0.067 after one stage, 0.047 after two, 0.045 after
// three, for a third more time each).
static const int approach_stages = 2;

// The filter's pass band, in the neighbour average's frequencies (0 to 2): what is above it,
// the grid's staircase first of all, is taken out. Narrow, for few iterations: on the octant
// ball of label_smoothing_iterations, 15 iterations leave a mean distance of 0.082 voxel to
// the true boundaries at 0.001, 0.092 at 0.01, 0.104 at 0.03.
static const double pass_band = 0.001;

// A step shorter than this, voxel units, is not worth another stage's measuring.
static const double least_step = 1e-3;

// Rounds of pulling back the vertices of triangles that turned over, halving their moves;
// after the last, such vertices go back to where the stage started.
static const int pull_back_rounds = 3;

// Vertices (or triangles) a unit of the parallel loops.
static const long long smooth_block = 4096;

namespace {

template <class F>
void ForEachInBlocks(long long count, F body)
{
    ParallelFor((count + smooth_block - 1) / smooth_block, [&](long long b) {
        const long long end = std::min(count, (b + 1) * smooth_block);
        for (long long i = b * smooth_block; i < end; i++)
            body(i);
    });
}

// n zeros, their fresh pages faulted in and zeroed on the fill threads: one thread faulting
// in the tens of MB of each of these buffers took longer than the rounds of the filter.
template <class T>
mesh_array<T> FaultedVector(size_t n)
{
    mesh_array<T> v;
    ResizeFaulted(v, n);
    return v;
}

// The triangles around each vertex: vertex v's are list[first[v] .. first[v + 1] - 1], as
// vertex_triangles holds them, in mesh arrays.
struct triangles_around {
    mesh_array<uint32_t> first, list;
};

// The large buffers of the filter and the approach are scratch: each pass writes every
// element before any is read, so their pages are first touched by the passes themselves, on
// the fill threads, and never zeroed on one.

// Copies n floats on the fill threads.
void CopyInParallel(const float *from, size_t n, float *to)
{
    ForEachInBlocks((long long)n, [&](long long i) { to[i] = from[i]; });
}

// The corner after v in triangle t.
inline uint32_t CornerAfter(const label_interfaces &s, uint32_t t, uint32_t v)
{
    const uint32_t *c = &s.indices[3 * (size_t)t];
    return c[0] == v ? c[1] : c[1] == v ? c[2] : c[0];
}

// Triangles a run of ListTrianglesAround.
static const long long around_run = 1 << 15;

// The triangles around each vertex, as ListVertexTriangles gives them (in ascending order), on
// the fill threads with neither atomics nor sorting: the neighbour averages add in this order,
// and the same order gives the same floats on every run and thread count. The triangles are
// cut into runs; each run counts its corners over the span of vertices it uses, and the runs
// then place their triangles in run order. The interfaces number their vertices slice by
// slice, so a run's span is short; where the spans would add up to far more than the
// vertices (some other numbering), one run takes every triangle. after[i] is the corner after
// the vertex in triangle list[i] (CornerAfter).
triangles_around ListTrianglesAround(const label_interfaces &s, long long nv, mesh_array<uint32_t> &after)
{
    const uint32_t *ix = s.indices.data();
    const long long nt = (long long)s.indices.size() / 3;
    struct span {
        long long first = 0, end = 0;  // the run's triangles
        uint32_t lo = UINT32_MAX, hi = 0;  // the vertices its corners use
        std::vector<uint32_t> count;       // by vertex from lo: its corners, then where they go
    };
    std::vector<span> runs((size_t)((nt + around_run - 1) / around_run));
    ParallelFor((long long)runs.size(), [&](long long r) {
        span &sp = runs[(size_t)r];
        sp.first = r * around_run, sp.end = std::min(nt, (r + 1) * around_run);
        for (long long c = 3 * sp.first; c < 3 * sp.end; c++)
            sp.lo = std::min(sp.lo, ix[c]), sp.hi = std::max(sp.hi, ix[c]);
    });
    long long spanned = 0;
    for (const span &sp : runs)
        spanned += (long long)sp.hi - sp.lo + 1;
    if (runs.size() > 1 && spanned > 4 * nv) {
        span all;
        all.end = nt;
        for (const span &sp : runs)
            all.lo = std::min(all.lo, sp.lo), all.hi = std::max(all.hi, sp.hi);
        runs.assign(1, all);
    }
    ParallelFor((long long)runs.size(), [&](long long r) {
        span &sp = runs[(size_t)r];
        if (sp.end == sp.first)
            return;
        sp.count.assign((size_t)(sp.hi - sp.lo) + 1, 0);
        for (long long c = 3 * sp.first; c < 3 * sp.end; c++)
            sp.count[ix[c] - sp.lo]++;
    });
    triangles_around vt;
    ResizeFaulted(vt.first, nv + 1);
    // Block by block of vertices, the runs whose spans reach into the block, in run order.
    const long long blocks = (nv + smooth_block - 1) / smooth_block;
    auto covering = [&](long long b, std::vector<span *> &out) {
        const long long v0 = b * smooth_block, v1 = std::min(nv, v0 + smooth_block);
        out.clear();
        for (span &sp : runs)
            if (sp.end > sp.first && (long long)sp.lo < v1 && (long long)sp.hi >= v0)
                out.push_back(&sp);
    };
    ParallelFor(blocks, [&](long long b) {
        thread_local std::vector<span *> cover;
        covering(b, cover);
        for (long long v = b * smooth_block; v < std::min(nv, (b + 1) * smooth_block); v++) {
            uint32_t n = 0;
            for (const span *sp : cover)
                if ((uint32_t)v >= sp->lo && (uint32_t)v <= sp->hi)
                    n += sp->count[(size_t)(v - sp->lo)];
            vt.first[(size_t)v + 1] = n;
        }
    });
    vt.first[0] = 0;
    for (long long v = 0; v < nv; v++)
        vt.first[(size_t)v + 1] += vt.first[(size_t)v];
    ParallelFor(blocks, [&](long long b) {
        thread_local std::vector<span *> cover;
        covering(b, cover);
        for (long long v = b * smooth_block; v < std::min(nv, (b + 1) * smooth_block); v++) {
            uint32_t at = vt.first[(size_t)v];
            for (span *sp : cover)
                if ((uint32_t)v >= sp->lo && (uint32_t)v <= sp->hi) {
                    uint32_t &c = sp->count[(size_t)(v - sp->lo)];
                    const uint32_t n = c;
                    c = at, at += n;
                }
        }
    });
    ResizeFaulted(vt.list, (size_t)vt.first[(size_t)nv]);
    ResizeFaulted(after, (size_t)vt.first[(size_t)nv]);
    ParallelFor((long long)runs.size(), [&](long long r) {
        span &sp = runs[(size_t)r];
        for (long long t = sp.first; t < sp.end; t++)
            for (int k = 0; k < 3; k++) {
                const uint32_t v = ix[3 * t + k], at = sp.count[v - sp.lo]++;
                vt.list[at] = (uint32_t)t;
                after[at] = CornerAfter(s, (uint32_t)t, v);
            }
    });
    return vt;
}

// The neighbours each vertex is smoothed towards: vertex v's are list[first[v] ..
// first[v] + count[v] - 1], first being the triangles' lists' (triangles_around). A vertex
// where two labels meet takes the corner after it in each of its triangles: around a closed
// fan, each neighbour once. One on a junction line of three takes only its neighbours along
// the line (edges in three triangles or more, one of each interface meeting there), fewer than
// its triangles; one where four meet, or a junction vertex whose line is not found, takes none
// and stays.
struct smooth_neighbours {
    const uint32_t *first = nullptr;
    mesh_array<uint32_t> count, list;
};

// Junction vertex v's neighbours along its line into out (none when fewer than two are found);
// `around` is scratch.
void JunctionNeighbours(const label_interfaces &s, const triangles_around &vt, uint32_t v,
                        std::vector<uint32_t> &around, std::vector<uint32_t> &out)
{
    around.clear();
    for (uint32_t i = vt.first[v]; i < vt.first[v + 1]; i++)
        for (int c = 0; c < 3; c++) {
            const uint32_t w = s.indices[3 * (size_t)vt.list[i] + c];
            if (w != v)
                around.push_back(w);
        }
    std::sort(around.begin(), around.end());
    const size_t start = out.size();
    for (size_t i = 0; i < around.size();) {
        size_t j = i;
        while (j < around.size() && around[j] == around[i])
            j++;
        // j - i: the triangles on edge v-w.
        if (j - i >= 3 && s.labels_met[around[i]] >= 3)
            out.push_back(around[i]);
        i = j;
    }
    // A junction vertex needs its line on both sides to know which way it runs.
    if (out.size() - start < 2)
        out.resize(start);
}

// The neighbours from the corners after each vertex (`after`, ListTrianglesAround's, taken
// over), a junction vertex's replaced by its line in the same place.
smooth_neighbours FindSmoothNeighbours(const label_interfaces &s, const triangles_around &vt, mesh_array<uint32_t> &after)
{
    const long long nv = (long long)s.positions.size() / 3;
    smooth_neighbours n;
    n.first = vt.first.data();
    n.list.swap(after);
    n.count = FaultedVector<uint32_t>(nv);
    ForEachInBlocks(nv, [&](long long v) {
        const int met = s.labels_met[v];
        if (met != 3) {
            n.count[v] = met <= 2 ? vt.first[v + 1] - vt.first[v] : 0;
            return;
        }
        thread_local std::vector<uint32_t> around, line;  // kept from vertex to vertex
        line.clear();
        JunctionNeighbours(s, vt, (uint32_t)v, around, line);
        std::copy(line.begin(), line.end(), n.list.begin() + vt.first[v]);
        n.count[v] = (uint32_t)line.size();
    });
    return n;
}

// The windowed-sinc filter's weights for N iterations: weight[i] of the Chebyshev polynomial
// T_i of the operator (x + average x) / 2, a Hamming-windowed ideal low pass whose cut-off is
// moved (by Newton's method) until the filter passes the pass band's edge whole, so that the
// shapes it keeps keep their size.
std::vector<double> FilterWeights(int iterations)
{
    const double theta = std::acos(1 - 0.5 * pass_band);
    std::vector<double> window(iterations + 1), weight(iterations + 1);
    for (int i = 0; i <= iterations; i++)
        window[i] = 0.54 + 0.46 * std::cos(i * M_PI / (iterations + 1));
    double shift = 0;
    for (int round = 0; round < 500; round++) {
        double gain = 0, slope = 0;
        for (int i = 0; i <= iterations; i++) {
            const double cut = theta + shift;
            weight[i] = window[i] * (i == 0 ? cut / M_PI : 2 * std::sin(i * cut) / (i * M_PI));
            const double dweight = window[i] * (i == 0 ? 1 / M_PI : 2 * std::cos(i * cut) / M_PI);
            gain += weight[i] * std::cos(i * theta);
            slope += dweight * std::cos(i * theta);
        }
        if (iterations < 2 || std::fabs(gain - 1) < 1e-3 || slope == 0)
            break;
        shift -= (gain - 1) / slope;
    }
    return weight;
}

// PASS 1. Where the filter would put every vertex: x plus the sum of weight[i] (T_i - x) for i
// from 1, T_i the Chebyshev polynomials of M = (I + A) / 2, A the neighbour average. Summed by
// Clenshaw's recurrence, written for the moves: with L = A x - x and beta the recurrence's
// value on a place that needs no move (beta_k = weight[k] + 2 beta_(k+1) - beta_(k+2)),
//   y_(N-1) = beta_N L,  y_k = y_(k+1) + A y_(k+1) - y_(k+2) + beta_(k+1) L,
//   move = (y_1 + A y_1) / 2 - y_2 + beta_1 L / 2,
// so a place that needs none (on a plane, on a straight junction line: L exactly 0) stays
// exactly, and each pass reads one average and two streams where the polynomials' own
// recurrence read four.
scratch<float> FilterTargets(const smooth_neighbours &n, const float *start, long long nv, int iterations)
{
    const std::vector<double> weight = FilterWeights(iterations);
    std::vector<double> beta((size_t)iterations + 3, 0.0);
    for (int k = iterations; k >= 1; k--)
        beta[k] = weight[k] + 2 * beta[k + 1] - beta[k + 2];
    // The mean of `from` over v's neighbours; false (and nothing) for a vertex that stays.
    auto mean_of = [&](const float *from, long long v, float mean[3]) {
        const uint32_t i0 = n.first[v], i1 = i0 + n.count[v];
        if (i0 == i1)
            return false;
        mean[0] = mean[1] = mean[2] = 0;
        for (uint32_t i = i0; i < i1; i++) {
            const float *p = &from[3 * (size_t)n.list[i]];
            mean[0] += p[0], mean[1] += p[1], mean[2] += p[2];
        }
        const float share = 1.0f / (float)(i1 - i0);
        for (int a = 0; a < 3; a++)
            mean[a] *= share;
        return true;
    };
    const size_t count = 3 * (size_t)nv;
    scratch<float> laplacian(count), y[2] = {scratch<float>(count), scratch<float>(count)};
    const float b_last = iterations >= 2 ? (float)beta[iterations] : 0.0f;
    ForEachInBlocks(nv, [&](long long v) {
        float mean[3];
        const bool moves = mean_of(start, v, mean);
        for (int a = 0; a < 3; a++) {
            const size_t i = 3 * (size_t)v + a;
            laplacian[i] = moves ? mean[a] - start[i] : 0.0f;
            y[0][i] = b_last * laplacian[i];  // y_(N-1)
            y[1][i] = 0;                      // y_N
        }
    });
    // y[0] holds y_(k+1), y[1] y_(k+2), overwritten by y_k.
    for (int k = iterations - 2; k >= 1; k--) {
        const float *next = y[0].data.get(), *l = laplacian.data.get();
        float *out = y[1].data.get();
        const float b = (float)beta[k + 1];
        ForEachInBlocks(nv, [&](long long v) {
            float mean[3];
            const bool moves = mean_of(next, v, mean);
            for (int a = 0; a < 3; a++) {
                const size_t i = 3 * (size_t)v + a;
                out[i] = moves ? next[i] + mean[a] - out[i] + b * l[i] : 0.0f;
            }
        });
        std::swap(y[0], y[1]);
    }
    const float *y1 = y[0].data.get(), *y2 = y[1].data.get();  // both 0 for fewer than two iterations
    const float half_b1 = (float)(0.5 * beta[1]);
    scratch<float> target(count);
    ForEachInBlocks(nv, [&](long long v) {
        float mean[3];
        const bool moves = mean_of(y1, v, mean);
        for (int a = 0; a < 3; a++) {
            const size_t i = 3 * (size_t)v + a;
            target[i] = moves ? start[i] + (0.5f * (y1[i] + mean[a]) - y2[i] + half_b1 * laplacian[i]) : start[i];
        }
    });
    return target;
}

// PASS 2. The distance, voxel units, from triangle t of `positions` to the nearest voxel grid
// point, or `reach` when none is nearer.
double GridPointClearance(const label_interfaces &s, const float *positions, long long t,
                          const float size[3], double reach)
{
    point corner[3];
    double lo[3], hi[3];
    for (int c = 0; c < 3; c++) {
        const float *p = &positions[3 * (size_t)s.indices[3 * t + c]];
        corner[c] = {p[0] / size[0], p[1] / size[1], p[2] / size[2]};
    }
    lo[0] = std::min({corner[0].x, corner[1].x, corner[2].x}), hi[0] = std::max({corner[0].x, corner[1].x, corner[2].x});
    lo[1] = std::min({corner[0].y, corner[1].y, corner[2].y}), hi[1] = std::max({corner[0].y, corner[1].y, corner[2].y});
    lo[2] = std::min({corner[0].z, corner[1].z, corner[2].z}), hi[2] = std::max({corner[0].z, corner[1].z, corner[2].z});
    // The triangle lies in the ball of radius `ball` about its centroid: a grid point farther
    // than the nearest distance so far plus that radius cannot be nearer, so many (four in ten
    // on aal) are passed over without the exact distance (the margin covers this test's rounding).
    const point centre = {(corner[0].x + corner[1].x + corner[2].x) / 3, (corner[0].y + corner[1].y + corner[2].y) / 3,
                          (corner[0].z + corner[1].z + corner[2].z) / 3};
    double ball = 0;
    for (const point &c : corner)
        ball = std::max(ball, std::sqrt(Dot(Sub(c, centre), Sub(c, centre))));
    ball = ball * (1 + 1e-9) + 1e-9;
    double nearest = reach * reach;
    for (double z = std::ceil(lo[2] - reach); z <= hi[2] + reach; z++)
        for (double y = std::ceil(lo[1] - reach); y <= hi[1] + reach; y++)
            for (double x = std::ceil(lo[0] - reach); x <= hi[0] + reach; x++) {
                const point g = {x, y, z}, d = Sub(g, centre);
                const double farthest = std::sqrt(nearest) + ball;
                if (Dot(d, d) > farthest * farthest)
                    continue;
                nearest = std::min(nearest, DistanceSquared(g, corner[0], corner[1], corner[2]));
            }
    return std::sqrt(nearest);
}

void TriangleNormal(const float *p, const uint32_t *t, double n[3])
{
    double e1[3], e2[3];
    for (int a = 0; a < 3; a++) {
        e1[a] = (double)p[3 * (size_t)t[1] + a] - p[3 * (size_t)t[0] + a];
        e2[a] = (double)p[3 * (size_t)t[2] + a] - p[3 * (size_t)t[0] + a];
    }
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

// PASS 3. Whether triangle t's normal has turned by 90 degrees or more from its start. A
// triangle that started with no area has no normal to keep.
bool TurnedOver(const label_interfaces &s, const float *start, const uint32_t *t)
{
    double was[3], now[3];
    TriangleNormal(start, t, was);
    if (was[0] == 0 && was[1] == 0 && was[2] == 0)
        return false;
    TriangleNormal(s.positions.data(), t, now);
    return was[0] * now[0] + was[1] * now[1] + was[2] * now[2] <= 0;
}

// The triangles around the vertices a round pulled back, each once.
std::vector<uint32_t> TrianglesAround(const std::vector<uint32_t> &moved, const triangles_around &vt)
{
    std::vector<uint32_t> list;
    for (uint32_t v : moved)
        list.insert(list.end(), vt.list.begin() + vt.first[v], vt.list.begin() + vt.first[v + 1]);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

}  // namespace

void SmoothLabelInterfaces(label_interfaces &s, const float size[3], int iterations)
{
    if (iterations <= 0 || s.indices.empty())
        return;
    const long long nv = (long long)s.positions.size() / 3, nt = (long long)s.indices.size() / 3;
    mesh_array<uint32_t> after;
    const triangles_around vt = ListTrianglesAround(s, nv, after);
    const smooth_neighbours n = FindSmoothNeighbours(s, vt, after);
    scratch<float> start_copy(s.positions.size());
    CopyInParallel(s.positions.data(), s.positions.size(), start_copy.data.get());
    const float *start = start_copy.data.get();
    // Each target held to largest_move on every axis from its start: the box is convex, so every
    // step between two points in it stays in it.
    scratch<float> target = FilterTargets(n, start, nv, iterations);
    ForEachInBlocks(nv, [&](long long v) {
        for (int a = 0; a < 3; a++) {
            const double move = ((double)target[3 * v + a] - start[3 * v + a]) / size[a];
            target[3 * v + a] = (float)(start[3 * v + a] + std::max(-largest_move, std::min(largest_move, move)) * size[a]);
        }
    });
    scratch<float> stage_start(s.positions.size());
    scratch<double> clearance((size_t)nt);
    // Each vertex's step this stage (voxel units): 0 when it stays; the room a triangle is
    // measured for is its longest step's share.
    scratch<float> step_length((size_t)nv);
    // Vertices sent back by a triangle that turned over; later stages leave them there.
    mesh_array<uint8_t> held = FaultedVector<uint8_t>(nv);
    mesh_array<uint8_t> pulling = FaultedVector<uint8_t>(nv);  // in this round's list of vertices to pull back
    for (int stage = 0; stage < approach_stages; stage++) {
        CopyInParallel(s.positions.data(), s.positions.size(), stage_start.data.get());
        // The first stage moves every vertex that may move; a later one those not yet at their
        // target. A triangle none of whose corners moves is neither measured nor checked.
        const double known = stage == 0 ? unsmoothed_clearance : 0;
        std::atomic<bool> any_step{false};
        ForEachInBlocks(nv, [&](long long v) {
            double length2 = 0;
            for (int a = 0; a < 3; a++) {
                const double d = ((double)target[3 * v + a] - stage_start[3 * v + a]) / size[a];
                length2 += d * d;
            }
            const bool steps = n.count[v] > 0 && !held[v] && length2 > least_step * least_step;
            step_length[v] = steps ? (float)std::sqrt(length2) : 0.0f;
            if (steps && !any_step.load(std::memory_order_relaxed))  // stored once, not fought over
                any_step.store(true, std::memory_order_relaxed);
        });
        if (!any_step.load())
            break;
        auto longest_step = [&](long long t) {
            const uint32_t *c = &s.indices[3 * (size_t)t];
            return std::max({step_length[c[0]], step_length[c[1]], step_length[c[2]]});
        };
        // The first stage starts where the extraction put the vertices, whose clearances it knows.
        const bool extracted = stage == 0 && s.clearance.size() == (size_t)nt;
        ForEachInBlocks(nt, [&](long long t) {
            const double longest = longest_step(t);
            const double reach = std::min(largest_reach, longest / move_share);
            clearance[t] = longest <= move_share * known ? known
                           : extracted                   ? std::min((double)s.clearance[t], reach)
                                                         : GridPointClearance(s, stage_start.data.get(), t, size, reach);
        });
        ForEachInBlocks(nv, [&](long long v) {
            if (step_length[v] == 0)
                return;  // a vertex that may not move stays exactly where it was
            double room = largest_reach;
            for (uint32_t k = vt.first[v]; k < vt.first[v + 1]; k++)
                room = std::min(room, move_share * clearance[vt.list[k]]);
            double step[3], length2 = 0;
            for (int a = 0; a < 3; a++) {
                step[a] = ((double)target[3 * v + a] - stage_start[3 * v + a]) / size[a];
                length2 += step[a] * step[a];
            }
            const double cut = length2 > room * room ? room / std::sqrt(length2) : 1.0;
            for (int a = 0; a < 3; a++)
                s.positions[3 * v + a] = (float)(stage_start[3 * v + a] + cut * step[a] * size[a]);
        });
        // The first round checks every triangle the stage may have turned; a later one only
        // those around the vertices the round before pulled back.
        std::vector<uint32_t> check, pulled;
        for (int round = 0;; round++) {
            const long long checks = round == 0 ? nt : (long long)check.size();
            const long long blocks = (checks + smooth_block - 1) / smooth_block;
            std::vector<std::vector<uint32_t>> found(blocks);
            ParallelFor(blocks, [&](long long b) {
                for (long long i = b * smooth_block; i < std::min(checks, (b + 1) * smooth_block); i++) {
                    const uint32_t t = round == 0 ? (uint32_t)i : check[i];
                    if ((round > 0 || longest_step(t) > 0) && TurnedOver(s, start, &s.indices[3 * (size_t)t]))
                        found[b].push_back(t);
                }
            });
            pulled.clear();
            for (const std::vector<uint32_t> &list : found)
                for (uint32_t t : list)
                    for (int k = 0; k < 3; k++) {
                        const uint32_t v = s.indices[3 * (size_t)t + k];
                        // A corner that stays put this stage is where the stage found it.
                        if (step_length[v] > 0 && !pulling[v]) {
                            pulling[v] = 1;
                            pulled.push_back(v);
                        }
                    }
            if (pulled.empty())
                break;
            // Halving a step keeps a vertex on the segment the stage measured; after the last
            // round, the vertex goes back to where the stage found it, where nothing had turned.
            const float keep = round + 1 < pull_back_rounds ? 0.5f : 0.0f;
            for (uint32_t v : pulled) {
                pulling[v] = 0;
                for (int a = 0; a < 3; a++)
                    s.positions[3 * v + a] = stage_start[3 * v + a] + keep * (s.positions[3 * v + a] - stage_start[3 * v + a]);
                held[v] |= keep == 0;
            }
            check = TrianglesAround(pulled, vt);
        }
    }
    s.clearance = mesh_array<float>();  // the vertices have moved
}
