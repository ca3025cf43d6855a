// Simplification of a label volume's interfaces: each interface between two labels reduced
// on its own by the bounded edge collapse, its rim (the junction lines where it meets other
// interfaces) kept where it is. The two labels of an interface read the same reduced
// triangles, and the interfaces still meet along the same junction vertices, so every label's
// mesh stays closed and its neighbours' stay shared.
//
// The triangles that touch the rim are kept too, and only the rest is given to the collapses,
// whose open edges they keep: a collapse onto a rim vertex could join it to another rim vertex,
// and an interface on the far side of the rim might make the same edge, which its two labels'
// meshes would then hold four times.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/parallel.h"
#include "mesh/labels.h"

namespace {

// The interface between labels lo < hi: its triangles, wound so that they face hi.
struct interface_patch {
    uint8_t lo = 0, hi = 0;
    std::vector<uint32_t> triangles;
};

std::vector<interface_patch> SplitIntoPatches(const label_interfaces &s)
{
    std::vector<int> index(256 * 256, -1);
    std::vector<interface_patch> patches;
    for (long long t = 0; t < s.TriangleCount(); t++) {
        const uint8_t lo = std::min(s.front[t], s.back[t]), hi = std::max(s.front[t], s.back[t]);
        int &i = index[lo * 256 + hi];
        if (i < 0) {
            i = (int)patches.size();
            patches.push_back({lo, hi, {}});
        }
        patches[i].triangles.push_back((uint32_t)t);
    }
    return patches;
}

// The bits of a position, as the key that finds a kept vertex again: the collapses move no
// vertex, so a kept one keeps its position to the bit.
struct position_key {
    uint32_t bits[3];
    bool operator==(const position_key &o) const { return std::memcmp(bits, o.bits, sizeof bits) == 0; }
};
struct position_hash {
    size_t operator()(const position_key &k) const
    {
        return ((size_t)k.bits[0] * 73856093u) ^ ((size_t)k.bits[1] * 19349663u) ^ ((size_t)k.bits[2] * 83492791u);
    }
};
position_key KeyOf(const float *p)
{
    position_key k;
    std::memcpy(k.bits, p, sizeof k.bits);
    return k;
}

// Reduces one patch; its triangles come back as interface vertex numbers, facing hi, in
// `out`. Returns false (out untouched) when the patch is left as it was.
bool SimplifyPatch(const label_interfaces &s, const interface_patch &p, double bound, double reach,
                   std::vector<uint32_t> &out, label_simplify_result &r)
{
    mesh m;
    std::vector<uint32_t> global;  // patch vertex -> interface vertex
    std::unordered_map<uint32_t, uint32_t> local;
    std::unordered_map<position_key, uint32_t, position_hash> at;
    std::vector<uint32_t> rim_band;  // triangles at the rim, kept as they are
    for (uint32_t t : p.triangles) {
        const uint32_t *corner = &s.indices[3 * (size_t)t];
        if (s.labels_met[corner[0]] > 2 || s.labels_met[corner[1]] > 2 || s.labels_met[corner[2]] > 2) {
            rim_band.push_back(t);
            continue;
        }
        uint32_t c[3];
        for (int k = 0; k < 3; k++) {
            const uint32_t v = s.indices[3 * (size_t)t + k];
            auto found = local.find(v);
            if (found == local.end()) {
                found = local.emplace(v, (uint32_t)global.size()).first;
                // Two vertices at one position could not be told apart afterwards.
                if (!at.emplace(KeyOf(&s.positions[3 * (size_t)v]), v).second)
                    return false;
                global.push_back(v);
                m.positions.insert(m.positions.end(), &s.positions[3 * (size_t)v], &s.positions[3 * (size_t)v] + 3);
            }
            c[k] = found->second;
        }
        if (s.front[t] != p.hi)
            std::swap(c[1], c[2]);
        m.indices.insert(m.indices.end(), c, c + 3);
    }
    if (m.indices.empty())
        return false;
    const bounded_simplify b = SimplifyWithinBound(m, bound, reach, 4);
    r.patches++;
    if (b.kept_full) {
        r.kept_full++;
        return false;
    }
    r.farthest = std::max(r.farthest, b.result.farthest);
    r.measured = std::max({r.measured, (double)b.measured.largest, b.result.farthest});
    out.clear();
    for (uint32_t t : rim_band) {
        uint32_t c[3] = {s.indices[3 * (size_t)t], s.indices[3 * (size_t)t + 1], s.indices[3 * (size_t)t + 2]};
        if (s.front[t] != p.hi)
            std::swap(c[1], c[2]);
        out.insert(out.end(), c, c + 3);
    }
    for (uint32_t v : m.indices) {
        const auto found = at.find(KeyOf(&m.positions[3 * (size_t)v]));
        if (found == at.end())
            return false;  // not a vertex it was given: keep the patch whole
        out.push_back(found->second);
    }
    return true;
}

}  // namespace

label_simplify_result SimplifyLabelInterfaces(label_interfaces &s, double bound, double reach)
{
    label_simplify_result r;
    s.clearance = mesh_array<float>();  // the triangles change
    r.triangles_before = s.TriangleCount();
    const std::vector<interface_patch> patches = SplitIntoPatches(s);
    // Each patch's reduced triangles (interface vertex numbers, facing hi); the largest patches
    // are many blocks each and keep the fill threads busy on their own, so one at a time.
    mesh_array<uint32_t> indices;
    mesh_array<uint8_t> front, back;
    std::vector<uint32_t> reduced;
    for (const interface_patch &p : patches) {
        if (SimplifyPatch(s, p, bound, reach, reduced, r)) {
            indices.insert(indices.end(), reduced.begin(), reduced.end());
            front.insert(front.end(), reduced.size() / 3, p.hi);
            back.insert(back.end(), reduced.size() / 3, p.lo);
        } else {
            for (uint32_t t : p.triangles) {
                indices.insert(indices.end(), &s.indices[3 * (size_t)t], &s.indices[3 * (size_t)t] + 3);
                front.push_back(s.front[t]);
                back.push_back(s.back[t]);
            }
        }
    }
    // The vertices no triangle uses any more dropped, the rest in their order.
    const long long nv = s.VertexCount();
    std::vector<uint32_t> renumber(nv, UINT32_MAX);
    for (uint32_t v : indices)
        renumber[v] = 0;
    uint32_t kept = 0;
    for (long long v = 0; v < nv; v++)
        if (renumber[v] == 0) {
            renumber[v] = kept;
            std::copy(&s.positions[3 * v], &s.positions[3 * v] + 3, &s.positions[3 * (size_t)kept]);
            std::copy(&s.labels[4 * v], &s.labels[4 * v] + 4, &s.labels[4 * (size_t)kept]);
            s.labels_met[kept] = s.labels_met[v];
            kept++;
        }
    s.positions.resize(3 * (size_t)kept);
    s.labels.resize(4 * (size_t)kept);
    s.labels_met.resize(kept);
    for (uint32_t &v : indices)
        v = renumber[v];
    s.indices = std::move(indices);
    s.front = std::move(front);
    s.back = std::move(back);
    r.triangles_after = s.TriangleCount();
    return r;
}
