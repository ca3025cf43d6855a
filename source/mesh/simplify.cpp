// Simplification with meshoptimizer, in slabs side by side, held to its bound by the measured deviation.
#include <algorithm>
#include <cmath>
#include <vector>

#include "meshoptimizer.h"
#include "base/parallel.h"
#include "mesh/mesh.h"

namespace {

// The triangles of m in `slabs` runs across its longest axis by centroid, with the cuts
// where (k + shift) / slabs of the triangles lie below (k = 0, 1, ...; a cut at 0 or at the
// whole is left out). Centroids are placed in 65536 bins along the axis, and cuts fall
// between bins.
std::vector<std::vector<uint32_t>> CutAcrossLongestAxis(const mesh &m, int slabs, double shift)
{
    const long long nt = m.TriangleCount();
    const mesh_box box = MeasureBox(m);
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

// One meshoptimizer run over the triangles `part` of m (one slab), on a compact copy of
// their vertices, with every border locked (the mesh's own and the slab's cuts). Appends the
// reduced triangles, in m's vertex numbers, to out; returns meshoptimizer's error estimate in
// world units.
double SimplifySlab(const mesh &m, const std::vector<uint32_t> &part, double target_error, std::vector<uint32_t> &out)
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
        const std::vector<std::vector<uint32_t>> parts = CutAcrossLongestAxis(m, slabs, round * 0.5);
        std::vector<std::vector<uint32_t>> reduced(parts.size());
        std::vector<double> error(parts.size(), 0.0);
        ParallelFor((long long)parts.size(), [&](long long p) {
            error[p] = SimplifySlab(m, parts[p], target_error, reduced[p]);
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
