// The slab walk: each slab read, each sub-slab counted, or walked by the surface kernel,
// welded, measured and written, the next slab read ahead while the current one is walked.
#include "export/stream_walk.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/parallel.h"
#include "export/stream_count.h"
#include "mesh/mesh.h"

namespace {

// Waits for the write in flight; false with its message when it failed.
bool FinishWrite(slab_state &st, std::string *error)
{
    if (!st.writing.valid())
        return true;
    std::string why = st.writing.get();
    if (why.empty())
        return true;
    *error = why;
    return false;
}

// The export's corner keys as the walk's output, declining a surface past the room so that
// the caller can walk it again in thinner sub-slabs.
struct subslab_output {
    key_output keys;
    long long room;  // triangles
    bool begin(long long triangles) { return triangles <= room && keys.begin(triangles); }
    key_output::writer unit(long long first) { return keys.unit(first); }
};

// Vertices of sorted keys in slice s (doubled coordinate 2 s).
long long CountKeysInSlice(const std::vector<uint64_t> &keys, const key_grid &g, long long s)
{
    const uint64_t first = PackKey(g, g.lo[0], g.lo[1], 2 * s), end = PackKey(g, g.lo[0], g.lo[1], 2 * s + 1);
    return std::lower_bound(keys.begin(), keys.end(), end) - std::lower_bound(keys.begin(), keys.end(), first);
}

// The walk's sub-slab against the count pass's k-th: the same slices and counts unless the
// volume read differently the second time.
bool CheckCounted(const slab_state &st, const subslab_counts &sc, std::string *error)
{
    const size_t k = st.subslabs.size();
    const subslab_counts *c = k < st.counted.size() ? &st.counted[k] : nullptr;
    if (c && c->s0 == sc.s0 && c->s1 == sc.s1 && c->vertices == sc.vertices && c->bottom == sc.bottom &&
        c->top == sc.top && c->triangles == sc.triangles)
        return true;
    *error = "'" + std::string(st.o->volume) + "': the surface between slices " + std::to_string(sc.s0) + " and " +
             std::to_string(sc.s1) + " differs from its count in the first pass: the volume read differently the "
             "second time (rewritten while it was read)";
    return false;
}

// Walks slices [s0, s1] of the slab in memory: counts them in the count pass, else welds,
// measures and writes their triangles; a sub-slab whose surface does not fit the room is
// walked as two thinner ones.
bool WalkSubslab(slab_state &st, long long s0, long long s1, std::string *error)
{
    const stream_options &o = *st.o;
    const long long depth = st.v.nz;
    surface_grid g;
    g.data = st.voxels + (s0 - st.slab_z0) * st.slice;
    g.nx = st.v.nx, g.ny = st.v.ny, g.nz = s1 - s0 + 1;
    g.step_x = 1, g.step_y = st.v.nx, g.step_z = st.slice;
    g.isovalue = o.isovalue;
    g.cap = !o.cap ? 0 : CAP_X0 | CAP_X1 | CAP_Y0 | CAP_Y1 | (s0 == 0 ? CAP_Z0 : 0) | (s1 == depth - 1 ? CAP_Z1 : 0);
    // The sub-slab's keys: the grid's, z limited to the sub-slab (and its cap layers), so that
    // the sort has fewer digits; the order of keys is the grid's.
    key_grid keys = MakeKeyGrid(st.v.nx, st.v.ny, depth);
    keys.lo[2] = 2 * s0 - 1;
    keys.size[2] = (uint64_t)(2 * (s1 - s0) + 3);
    const float sizes[3] = {st.v.sizex, st.v.sizey, st.v.sizez};
    BuildBitGrid(g, st.bits);
    long long total;
    subslab_output out{{&st.table, nullptr}, st.plan.triangle_room};
    if (st.counting) {
        total = CountSurfaceTriangles(st.bits);
    } else {
        // The table's key grid counts z from the sub-slab's first slice, as the walk does:
        // packed keys are offsets from the grid's lowest key, so they come out as the
        // sub-slab grid's.
        key_grid local = keys;
        local.lo[2] = -1;
        BuildCornerKeyTable(local, sizes, st.table);
        total = WalkSurface(st.bits, out);
    }
    if (total > st.plan.triangle_room) {  // declined after the count: nothing was emitted
        if (s1 - s0 >= 2) {
            const long long mid = s0 + (s1 - s0) / 2;
            return WalkSubslab(st, s0, mid, error) && WalkSubslab(st, mid, s1, error);
        }
        *error = "the surface between slices " + std::to_string(s0) + " and " + std::to_string(s1) + " has " +
                 std::to_string(total) + " triangles, more than the " + std::to_string(st.plan.triangle_room) +
                 " that --memory leaves room for";
        return false;
    }
    subslab_counts sc;
    sc.s0 = s0, sc.s1 = s1;
    sc.triangles = total;
    if (st.counting) {
        const crossed_edges e = CountCrossedEdges(st.bits, -st.bits.z0, s1 - s0 - st.bits.z0);
        sc.vertices = e.all;
        sc.bottom = s0 > 0 ? e.first : 0;
        sc.top = s1 < depth - 1 ? e.last : 0;
        st.counted.push_back(sc);
        return true;
    }
    std::vector<uint64_t> vertex_keys;
    std::vector<uint32_t> indices;
    WeldKeys(out.keys.keys.get(), out.keys.count, keys.size[0] * keys.size[1] * keys.size[2], vertex_keys, indices);
    out.keys.keys.reset();
    sc.vertices = (long long)vertex_keys.size();
    sc.bottom = s0 > 0 ? CountKeysInSlice(vertex_keys, keys, s0) : 0;
    sc.top = s1 < depth - 1 ? CountKeysInSlice(vertex_keys, keys, s1) : 0;
    // Written where the count placed it: it must hold what was counted, byte for byte.
    if (st.write && !CheckCounted(st, sc, error))
        return false;
    // Each vertex placed from its key on the whole grid's voxels, as the in-memory export
    // places it: the same position and normal on both sides of a seam.
    const vertex_grid voxels = {st.held, st.v.nx, st.v.ny, depth, 1, st.v.nx, st.slice, st.held_z0, o.isovalue,
                                {sizes[0], sizes[1], sizes[2]}};
    mesh m = BuildPlacedMesh(keys, vertex_keys, std::move(indices), voxels,
                        vertex_placement{o.placement.midpoints, StreamWritesNormals(o)});
    vertex_keys = std::vector<uint64_t>();
    if (!IsIdentityMatrix(o.matrix))
        TransformMesh(m, o.origin, o.matrix);
    else if (o.origin[0] != 0 || o.origin[1] != 0 || o.origin[2] != 0)
        TranslateMesh(m, o.origin);
    AddToMeasures(m, st.centre, sc.measures);
    if (!FinishWrite(st, error))
        return false;
    if (st.write) {
        auto held = std::make_shared<mesh>(std::move(m));
        const size_t k = st.subslabs.size();
        st.writing = std::async(std::launch::async, [&st, held, k] { return st.write(k, *held); });
    }
    st.subslabs.push_back(sc);
    return true;
}

} // namespace

bool WalkSlabs(slab_state &st, std::string *error)
{
    const stream_options &o = *st.o;
    const long long depth = st.v.nz;
    const long long step = st.plan.slices - 1;
    const long long z_first = st.plan.first_slab * step;
    const long long z_end = std::min(depth - 1, st.plan.end_slab * step);  // the last slice walked
    const long long slices = std::max(0LL, z_end - z_first + 1);
    std::unique_ptr<unsigned char, void (*)(void *)> voxels(nullptr, free);
    if (st.meter && st.pass == 0)
        BeginProgress(*st.meter, slices, st.slice);
    bool ok = true;
    try {
        // The count reads no normals' slices.
        const long long halo = st.counting ? 0 : StreamHaloSlices(o);
        if (st.plan.end_slab > st.plan.first_slab) {
            voxels.reset((unsigned char *)malloc((size_t)(st.slice * (st.plan.slices + 2 * halo))));
            if (!voxels)
                throw std::bad_alloc();
        }
        for (long long s = st.plan.first_slab; ok && s < st.plan.end_slab; s++) {
            const long long z0 = s * step, z1 = std::min(depth - 1, z0 + std::max(step, 0LL));
            if (!st.missing_voxels && MissingVoxels(st.v, z0, z1 - z0 + 1) > 0)
                st.missing_voxels = true;
            const long long h0 = std::max(0LL, z0 - halo), h1 = std::min(depth - 1, z1 + halo);
            ok = ReadVolumeSlices(st.v, h0, h1 - h0 + 1, voxels.get(), error);
            if (!ok) {
                *error = "'" + std::string(o.volume) + "': " + *error;
                break;
            }
            if (s + 1 < st.plan.end_slab) {  // the next slab comes off the disk while this one is walked
                const long long next = (s + 1) * step;
                PrefetchVolumeSlices(st.v, next, std::min(depth - 1, next + step + halo) - next + 1);
            }
            st.voxels = voxels.get() + (z0 - h0) * st.slice;
            st.slab_z0 = z0;
            st.held = voxels.get();
            st.held_z0 = h0;
            ok = WalkSubslab(st, z0, z1, error);
            if (st.meter)
                ShowProgress(*st.meter, (st.pass * slices + z1 - z_first + 1) / st.passes);
        }
    } catch (const std::bad_alloc &) {
        ok = false;
        *error = "memory for a slab of " + std::to_string(st.plan.slices) + " slices and its surface could not be had";
    } catch (const std::length_error &e) {
        ok = false;
        *error = e.what();
    }
    if (!FinishWrite(st, error))
        ok = false;
    voxels.reset();
    st.bits = bit_grid();
    if (st.meter && (!ok || st.pass == st.passes - 1))
        EndProgress(*st.meter, ok ? slices : st.meter->done.load());
    return ok;
}
