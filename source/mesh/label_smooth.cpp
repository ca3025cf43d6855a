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
#include "mesh/labels.h"
#include "mesh/point.h"

// The largest move of a vertex from where it started along each axis, voxel units: under
// half a voxel. No move is longer than largest_reach.
static const double largest_move = 0.49;
static const double largest_reach = largest_move * 1.7320508075688772;

// How much of its triangles' distance to the grid points a vertex may move in one stage: short
// of all of it, so that float rounding cannot reach a grid point.
static const double move_share = 0.95;

// No triangle of the unsmoothed interfaces is nearer than this to a grid point, voxel units:
// the first stage measures only the triangles of vertices that want to go farther.
static const double unsmoothed_clearance = 0.35355339;

// Stages of the approach: the first moves most vertices all the way; the rest let those held
// back near a grid point creep on.
static const int approach_stages = 4;

// The filter's pass band, in the neighbour average's frequencies (0 to 2): what is above it,
// the grid's staircase first of all, is taken out.
static const double pass_band = 0.01;

// A step shorter than this, voxel units, is not worth another stage's measuring.
static const double least_step = 1e-3;

// Rounds of pulling back the vertices of triangles that turned over, halving their moves;
// after the last, such vertices go back to where the stage started.
static const int pull_back_rounds = 8;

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

// The neighbours each vertex is smoothed towards: vertex v's are list[first[v] ..
// first[v + 1] - 1]. A vertex where two labels meet takes every neighbour it shares a
// triangle with; one on a junction line of three takes only its neighbours along the line
// (edges in three triangles or more, one of each interface meeting there); one where four
// meet, or a junction vertex whose line is not found, takes none and stays.
struct smooth_neighbours {
    std::vector<uint32_t> first, list;
};

smooth_neighbours FindSmoothNeighbours(const label_interfaces &s, const vertex_triangles &vt)
{
    const long long nv = (long long)s.positions.size() / 3;
    const long long blocks = (nv + smooth_block - 1) / smooth_block;
    // Each block lists its vertices' neighbours apart; the lists are then joined in order.
    std::vector<std::vector<uint32_t>> part(blocks), part_count(blocks);
    ParallelFor(blocks, [&](long long b) {
        std::vector<uint32_t> around;
        std::vector<uint32_t> &out = part[b], &count = part_count[b];
        const long long v1 = std::min(nv, (b + 1) * smooth_block);
        for (long long v = b * smooth_block; v < v1; v++) {
            around.clear();
            for (uint32_t i = vt.first[v]; i < vt.first[v + 1]; i++)
                for (int c = 0; c < 3; c++) {
                    const uint32_t w = s.indices[3 * (size_t)vt.list[i] + c];
                    if (w != v)
                        around.push_back(w);
                }
            std::sort(around.begin(), around.end());
            const size_t start = out.size();
            const int met = s.labels_met[v];
            if (met < 4)
                for (size_t i = 0; i < around.size();) {
                    size_t j = i;
                    while (j < around.size() && around[j] == around[i])
                        j++;
                    // j - i: the triangles on edge v-w.
                    if (met <= 2 || (j - i >= 3 && s.labels_met[around[i]] >= 3))
                        out.push_back(around[i]);
                    i = j;
                }
            // A junction vertex needs its line on both sides to know which way it runs.
            if (met == 3 && out.size() - start < 2)
                out.resize(start);
            count.push_back((uint32_t)(out.size() - start));
        }
    });
    smooth_neighbours n;
    n.first.reserve(nv + 1);
    n.first.push_back(0);
    for (long long b = 0; b < blocks; b++) {
        for (uint32_t c : part_count[b])
            n.first.push_back(n.first.back() + c);
        n.list.insert(n.list.end(), part[b].begin(), part[b].end());
        std::vector<uint32_t>().swap(part[b]);
    }
    return n;
}

// PASS 1. The mean of each vertex's smoothing neighbours in `from`, into `to`; a vertex with
// none keeps its place.
void AverageNeighbours(const smooth_neighbours &n, const float *from, float *to, long long nv)
{
    ForEachInBlocks(nv, [&](long long v) {
        const uint32_t i0 = n.first[v], i1 = n.first[v + 1];
        if (i0 == i1) {
            for (int a = 0; a < 3; a++)
                to[3 * v + a] = from[3 * v + a];
            return;
        }
        float mean[3] = {0, 0, 0};
        for (uint32_t i = i0; i < i1; i++)
            for (int a = 0; a < 3; a++)
                mean[a] += from[3 * (size_t)n.list[i] + a];
        for (int a = 0; a < 3; a++)
            to[3 * v + a] = mean[a] / (float)(i1 - i0);
    });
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

// Where the filter would put every vertex: T_0 = x, T_1 = (x + Ax) / 2,
// T_(i+1) = T_i + A T_i - T_(i-1) with A the neighbour average; the target is x plus the sum of
// weight[i] (T_i - x). Summed as moves, a place that needs none (on a plane, on a straight
// junction line) stays exactly, though the weights' own sum is not exactly 1.
std::vector<double> FilterTargets(const smooth_neighbours &n, const std::vector<float> &start, int iterations)
{
    const long long nv = (long long)start.size() / 3;
    const std::vector<double> weight = FilterWeights(iterations);
    std::vector<float> before = start, now(start.size()), averaged(start.size());
    std::vector<double> sum(start.size());
    AverageNeighbours(n, before.data(), averaged.data(), nv);
    ForEachInBlocks(nv, [&](long long v) {
        for (long long i = 3 * v; i < 3 * v + 3; i++) {
            now[i] = 0.5f * (before[i] + averaged[i]);
            sum[i] = weight[1] * ((double)now[i] - start[i]);
        }
    });
    for (int k = 2; k <= iterations; k++) {
        AverageNeighbours(n, now.data(), averaged.data(), nv);
        ForEachInBlocks(nv, [&](long long v) {
            for (long long i = 3 * v; i < 3 * v + 3; i++) {
                const float next = now[i] + averaged[i] - before[i];
                before[i] = now[i];
                now[i] = next;
                sum[i] += weight[k] * ((double)next - start[i]);
            }
        });
    }
    for (size_t i = 0; i < sum.size(); i++)
        sum[i] += start[i];
    return sum;
}

// PASS 2. The distance, voxel units, from triangle t of `positions` to the nearest voxel grid
// point, or largest_reach when none is nearer.
double GridPointClearance(const label_interfaces &s, const std::vector<float> &positions, long long t,
                          const float size[3])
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
    double nearest = largest_reach * largest_reach;
    for (double z = std::ceil(lo[2] - largest_reach); z <= hi[2] + largest_reach; z++)
        for (double y = std::ceil(lo[1] - largest_reach); y <= hi[1] + largest_reach; y++)
            for (double x = std::ceil(lo[0] - largest_reach); x <= hi[0] + largest_reach; x++)
                nearest = std::min(nearest, DistanceSquared({x, y, z}, corner[0], corner[1], corner[2]));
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

// PASS 3. Marks the corners of every triangle whose normal has turned by 90 degrees or more from
// its start; returns whether any has. A triangle that started with no area has no normal to
// keep.
bool MarkTurnedTriangles(const label_interfaces &s, const std::vector<float> &start, std::atomic<uint8_t> *marked)
{
    std::atomic<bool> any{false};
    ForEachInBlocks((long long)s.indices.size() / 3, [&](long long t) {
        double was[3], now[3];
        TriangleNormal(start.data(), &s.indices[3 * t], was);
        if (was[0] == 0 && was[1] == 0 && was[2] == 0)
            return;
        TriangleNormal(s.positions.data(), &s.indices[3 * t], now);
        if (was[0] * now[0] + was[1] * now[1] + was[2] * now[2] > 0)
            return;
        for (int c = 0; c < 3; c++)
            marked[s.indices[3 * t + c]].store(1, std::memory_order_relaxed);
        any.store(true, std::memory_order_relaxed);
    });
    return any.load();
}

}  // namespace

void SmoothLabelInterfaces(label_interfaces &s, const float size[3], int iterations)
{
    if (iterations <= 0 || s.indices.empty())
        return;
    const long long nv = (long long)s.positions.size() / 3, nt = (long long)s.indices.size() / 3;
    vertex_triangles vt;
    ListVertexTriangles(s.indices.data(), (size_t)nt, (size_t)nv, vt);
    const smooth_neighbours n = FindSmoothNeighbours(s, vt);
    const std::vector<double> target = FilterTargets(n, s.positions, iterations);
    const std::vector<float> start = s.positions;
    std::vector<float> stage_start;
    std::vector<double> clearance(nt);
    std::unique_ptr<std::atomic<uint8_t>[]> marked(new std::atomic<uint8_t>[nv]);
    for (long long v = 0; v < nv; v++)
        marked[v].store(0, std::memory_order_relaxed);
    std::vector<uint8_t> wants(nv);  // the vertex's step may need more room than is known
    for (int stage = 0; stage < approach_stages; stage++) {
        stage_start = s.positions;
        const double known = stage == 0 ? unsmoothed_clearance : 0;
        ForEachInBlocks(nv, [&](long long v) {
            double length2 = 0;
            for (int a = 0; a < 3; a++) {
                const double d = (target[3 * v + a] - stage_start[3 * v + a]) / size[a];
                length2 += d * d;
            }
            const double enough = std::max(move_share * known, least_step);
            wants[v] = n.first[v] < n.first[v + 1] && length2 > enough * enough;
        });
        ForEachInBlocks(nt, [&](long long t) {
            const uint32_t *c = &s.indices[3 * t];
            clearance[t] = wants[c[0]] || wants[c[1]] || wants[c[2]] ? GridPointClearance(s, stage_start, t, size) : known;
        });
        ForEachInBlocks(nv, [&](long long v) {
            // A vertex that may not move stays exactly where it was; after the first stage,
            // so does one that has (about) reached its target.
            if (n.first[v] == n.first[v + 1] || (stage > 0 && !wants[v]))
                return;
            double room = largest_reach;
            for (uint32_t i = vt.first[v]; i < vt.first[v + 1]; i++)
                room = std::min(room, move_share * clearance[vt.list[i]]);
            // The step towards the target, cut to `room`; then the whole move from the start held
            // to largest_move on each axis, which only shortens the step (the box is convex and
            // holds the stage's start).
            double step[3], length2 = 0;
            for (int a = 0; a < 3; a++) {
                step[a] = (target[3 * v + a] - stage_start[3 * v + a]) / size[a];
                length2 += step[a] * step[a];
            }
            const double cut = length2 > room * room ? room / std::sqrt(length2) : 1.0;
            for (int a = 0; a < 3; a++) {
                const double move = (stage_start[3 * v + a] - start[3 * v + a]) / size[a] + cut * step[a];
                s.positions[3 * v + a] =
                    (float)(start[3 * v + a] + std::max(-largest_move, std::min(largest_move, move)) * size[a]);
            }
        });
        for (int round = 0; MarkTurnedTriangles(s, start, marked.get()); round++) {
            // Halving a step keeps a vertex on the segment the stage checked.
            const float keep = round + 1 < pull_back_rounds ? 0.5f : 0.0f;
            ForEachInBlocks(nv, [&](long long v) {
                if (marked[v].exchange(0, std::memory_order_relaxed))
                    for (int a = 0; a < 3; a++)
                        s.positions[3 * v + a] =
                            stage_start[3 * v + a] + keep * (s.positions[3 * v + a] - stage_start[3 * v + a]);
            });
        }
    }
}
