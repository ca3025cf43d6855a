// The slab walk: each slab read, each sub-slab walked by the surface kernel, welded,
// measured and spilled, the next slab read ahead while the current one is walked.
#include "export/stream_walk.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/parallel.h"
#include "export/progress.h"
#include "mesh/mesh.h"

namespace {

// Waits for the spill in flight; false with its message when it failed.
bool FinishSpill(slab_state &st, std::string *error)
{
    if (!st.spilling.valid())
        return true;
    std::string why = st.spilling.get();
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

// Walks slices [s0, s1] of the slab in memory, welds its triangles and spills them; a
// sub-slab whose surface does not fit the room is walked as two thinner ones.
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
    // The table's key grid counts z from the sub-slab's first slice, as the walk does: packed
    // keys are offsets from the grid's lowest key, so they come out as the sub-slab grid's.
    key_grid local = keys;
    local.lo[2] = -1;
    BuildCornerKeyTable(local, sizes, st.table);
    BuildBitGrid(g, st.bits);
    subslab_output out{{&st.table, nullptr}, st.plan.triangle_room};
    const long long total = WalkSurface(st.bits, out);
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
    std::vector<uint64_t> vertex_keys;
    std::vector<uint32_t> indices;
    WeldKeys(out.keys.keys.get(), out.keys.count, keys.size[0] * keys.size[1] * keys.size[2], vertex_keys, indices);
    out.keys.keys.reset();
    subslab_counts sc;
    sc.s0 = s0, sc.s1 = s1;
    sc.vertices = (long long)vertex_keys.size();
    sc.bottom = s0 > 0 ? CountKeysInSlice(vertex_keys, keys, s0) : 0;
    sc.top = s1 < depth - 1 ? CountKeysInSlice(vertex_keys, keys, s1) : 0;
    sc.triangles = total;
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
    if (!FinishSpill(st, error))
        return false;
    subslab_spill sp = {st.positions.bytes, st.indices.bytes};
    if (st.spill) {
        auto held = std::make_shared<mesh>(std::move(m));
        st.spilling = std::async(std::launch::async, [&st, held] {
            std::string why;
            if (!held->normals.empty()) {  // PLY's records: x, y, z, nx, ny, nz
                std::vector<float> records(2 * held->positions.size());
                for (size_t v = 0; v < held->positions.size() / 3; v++)
                    for (int a = 0; a < 3; a++)
                        records[6 * v + a] = held->positions[3 * v + a], records[6 * v + 3 + a] = held->normals[3 * v + a];
                held->positions.swap(records);
            }
            if (AppendScratch(st.positions, held->positions.data(), held->positions.size() * sizeof(float), &why))
                AppendScratch(st.indices, held->indices.data(), held->indices.size() * sizeof(uint32_t), &why);
            return why;
        });
    }
    st.subslabs.push_back(sc);
    st.spills.push_back(sp);
    return true;
}

} // namespace

bool WalkSlabs(slab_state &st, bool show_progress, std::string *error)
{
    const stream_options &o = *st.o;
    const long long depth = st.v.nz;
    const long long step = st.plan.slices - 1;
    const long long z_first = st.plan.first_slab * step;
    const long long z_end = std::min(depth - 1, st.plan.end_slab * step);  // the last slice walked
    std::unique_ptr<unsigned char, void (*)(void *)> voxels(nullptr, free);
    progress_meter meter;
    if (show_progress)
        BeginProgress(meter, std::max(0LL, z_end - z_first + 1), st.slice);
    bool ok = true;
    try {
        const long long halo = StreamHaloSlices(o);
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
            if (show_progress)
                ShowProgress(meter, z1 - z_first + 1);
        }
    } catch (const std::bad_alloc &) {
        ok = false;
        *error = "memory for a slab of " + std::to_string(st.plan.slices) + " slices and its surface could not be had";
    } catch (const std::length_error &e) {
        ok = false;
        *error = e.what();
    }
    if (!FinishSpill(st, error))
        ok = false;
    voxels.reset();
    st.bits = bit_grid();
    if (show_progress)
        EndProgress(meter, std::max(0LL, z_end - z_first + 1));
    return ok;
}
