// The slab walk: each slab read, each sub-slab counted, or walked by the surface kernel,
// welded, measured and written, the next slab read ahead while the current one is walked.
#include "export/stream_walk.h"

#include <algorithm>
#include <cstdio>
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
long long CountKeysInSlice(const mesh_array<uint64_t> &keys, const key_grid &g, long long s)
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

// Slices [s0, s1] of the slab in memory as a block, capped as the stream caps it.
surface_grid SubslabGrid(const slab_state &st, long long s0, long long s1)
{
    const long long depth = st.v.nz;
    surface_grid g;
    g.data = st.voxels + (s0 - st.slab_z0) * st.slice;
    g.nx = st.v.nx, g.ny = st.v.ny, g.nz = s1 - s0 + 1;
    g.step_x = 1, g.step_y = st.v.nx, g.step_z = st.slice;
    g.isovalue = st.o->isovalue;
    g.cap = !st.o->cap ? 0 : CAP_X0 | CAP_X1 | CAP_Y0 | CAP_Y1 | (s0 == 0 ? CAP_Z0 : 0) | (s1 == depth - 1 ? CAP_Z1 : 0);
    return g;
}

const char *past_room_message = "the surface between slices %lld and %lld has %lld triangles, more than the %lld "
                                "that --memory leaves room for";

std::string FormatPastRoom(long long s0, long long s1, long long triangles, long long room)
{
    char text[256];
    snprintf(text, sizeof text, past_room_message, s0, s1, triangles, room);
    return text;
}

// COUNT, sub-slab [s0, s1] of the counted slab (c, its bit grid's slices from z_off + s),
// split where the walk will split it: a sub-slab past the room in two halves.
bool CountSubslab(slab_state &st, const layer_counts &c, long long z_off, bool capped_high, long long s0,
                  long long s1, std::string *error)
{
    const long long depth = st.v.nz;
    // Its bit grid would hold the slab's cap layers beside the grid's faces only.
    const long long lo = s0 + z_off - (s0 == 0 && z_off > 0 ? 1 : 0);
    const long long hi = s1 + z_off + (s1 == depth - 1 && capped_high ? 1 : 0);
    const block_counts n = CountBlock(c, lo, hi);
    if (n.triangles > st.plan.triangle_room) {
        if (s1 - s0 >= 2) {
            const long long mid = s0 + (s1 - s0) / 2;
            return CountSubslab(st, c, z_off, capped_high, s0, mid, error) &&
                   CountSubslab(st, c, z_off, capped_high, mid, s1, error);
        }
        *error = FormatPastRoom(s0, s1, n.triangles, st.plan.triangle_room);
        return false;
    }
    subslab_counts sc;
    sc.s0 = s0, sc.s1 = s1;
    sc.vertices = n.vertices;
    sc.triangles = n.triangles;
    sc.bottom = s0 > 0 && n.vertices > 0 ? c.flat[(size_t)(s0 + z_off)] : 0;
    sc.top = s1 < depth - 1 && n.vertices > 0 ? c.flat[(size_t)(s1 + z_off)] : 0;
    st.counted.push_back(sc);
    return true;
}

// COUNT: slices [z0, z1] of the slab in memory, one bit grid for all its sub-slabs.
bool CountSlab(slab_state &st, long long z0, long long z1, std::string *error)
{
    BuildBitGrid(SubslabGrid(st, z0, z1), st.bits);
    layer_counts c;
    CountLayers(st.bits, c);
    const long long z_off = -st.bits.z0 - z0;  // bit slice of slice s: s + z_off
    const bool capped_high = st.bits.nz > z1 + z_off + 1;
    return CountSubslab(st, c, z_off, capped_high, z0, z1, error);
}

// Walks slices [s0, s1] of the slab in memory: welds, measures and writes their triangles; a
// sub-slab whose surface does not fit the room is walked as two thinner ones (with a file,
// only ever when the volume read differently from the count).
bool WalkSubslab(slab_state &st, long long s0, long long s1, std::string *error)
{
    const stream_options &o = *st.o;
    const long long depth = st.v.nz;
    const surface_grid g = SubslabGrid(st, s0, s1);
    // The sub-slab's keys: the grid's, z limited to the sub-slab (and its cap layers), so that
    // the sort has fewer digits; the order of keys is the grid's.
    key_grid keys = MakeKeyGrid(st.v.nx, st.v.ny, depth);
    keys.lo[2] = 2 * s0 - 1;
    keys.size[2] = (uint64_t)(2 * (s1 - s0) + 3);
    const float sizes[3] = {st.v.sizex, st.v.sizey, st.v.sizez};
    // The table's key grid counts z from the sub-slab's first slice, as the walk does: packed
    // keys are offsets from the grid's lowest key, so they come out as the sub-slab grid's.
    key_grid local = keys;
    local.lo[2] = -1;
    BuildCornerKeyTable(local, sizes, st.table);
    BuildBitGrid(g, st.bits);
    subslab_output out{{&st.table, nullptr}, st.plan.triangle_room};
    const long long total = WalkSurface(st.bits, out);
    if (total > st.plan.triangle_room) {  // declined after the count: nothing was emitted
        if (st.write) {
            // The count pass split the slab so that every sub-slab fits: this one holds more
            // than was counted, so the volume read differently, not past the bound.
            subslab_counts sc;
            sc.s0 = s0, sc.s1 = s1, sc.triangles = total;
            return CheckCounted(st, sc, error);
        }
        if (s1 - s0 >= 2) {
            const long long mid = s0 + (s1 - s0) / 2;
            return WalkSubslab(st, s0, mid, error) && WalkSubslab(st, mid, s1, error);
        }
        *error = FormatPastRoom(s0, s1, total, st.plan.triangle_room);
        return false;
    }
    subslab_counts sc;
    sc.s0 = s0, sc.s1 = s1;
    sc.triangles = total;
    mesh_array<uint64_t> vertex_keys;
    mesh_array<uint32_t> indices;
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
                                {sizes[0], sizes[1], sizes[2]}, o.cap ? (unsigned)CAP_ALL : 0u, o.crossing};
    vertex_placement how{o.placement.midpoints, StreamWritesNormals(o)};
    if (!IsIdentityMatrix(o.matrix) || o.origin[0] != 0 || o.origin[1] != 0 || o.origin[2] != 0)
        how.origin = o.origin, how.matrix = o.matrix;  // placed in the frame, as the export places them
    mesh m = BuildPlacedMesh(keys, vertex_keys, std::move(indices), voxels, how);
    vertex_keys = mesh_array<uint64_t>();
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
        BeginProgress(*st.meter, slices, st.slice, st.passes);
    else if (st.meter)
        NextProgressPhase(*st.meter);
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
            if (st.counting) {
                ok = CountSlab(st, z0, z1, error);
            } else if (!st.write) {
                ok = WalkSubslab(st, z0, z1, error);
            } else {  // the sub-slabs the count made of this slab, each walked once
                while (ok && st.subslabs.size() < st.counted.size() && st.counted[st.subslabs.size()].s1 <= z1) {
                    const subslab_counts &c = st.counted[st.subslabs.size()];
                    ok = WalkSubslab(st, c.s0, c.s1, error);
                }
            }
            if (st.meter)
                ShowProgress(*st.meter, z1 - z_first + 1);
        }
        if (ok && st.write && st.subslabs.size() != st.counted.size())
            throw std::logic_error("the walk made " + std::to_string(st.subslabs.size()) + " sub-slabs where the count "
                                   "made " + std::to_string(st.counted.size()) + ": a fault in this program");
    } catch (const std::bad_alloc &) {
        ok = false;
        *error = "memory for a slab of " + std::to_string(st.plan.slices) + " slices and its surface could not be had";
    } catch (const std::logic_error &e) {  // past 32-bit indices (length_error), or the check above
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
