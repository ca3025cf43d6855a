// Surface exports: a caller of the surface kernel that writes each triangle's corner keys
// in place (counted, then written on the fill threads), the export's mesh welded in the
// walk, and the export steps isosurf runs on it.
#include "export/surface_export.h"

#include "mesh/edge_weld.h"
#include "surface/smooth_surface.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

void BuildCornerKeyTable(const key_grid &g, const float size[3], corner_key_table &table)
{
    table.grid = g;
    const bool mirrored = ((size[0] < 0) != (size[1] < 0)) != (size[2] < 0);
    const cell_case *cases = CellCases();
    for (unsigned mask = 0; mask < 256; mask++) {
        const cell_case &cc = cases[mask];
        table.count[mask] = cc.count;
        for (int t = 0; t < cc.count; t++) {
            // A set winding bit means the table's triangle faces the side above: swap its
            // last two corners.
            const bool swap = (((cc.flip >> t) & 1) != 0) != mirrored;
            for (int k = 0; k < 3; k++) {
                const int from = 3 * t + (swap && k > 0 ? 3 - k : k);
                table.offset[mask][3 * t + k] = PackKey(g, g.lo[0] + cc.ax[from], g.lo[1] + cc.ay[from],
                                                        g.lo[2] + cc.az[from]);
            }
        }
    }
}

mesh ExtractMesh(const surface_grid &g, const float size[3], const vertex_placement &how, edge_census *edges)
{
    const key_grid kg = MakeKeyGrid(g.nx, g.ny, g.nz);
    std::vector<uint64_t> vertex_keys;
    std::vector<uint32_t> indices;
    {
        bit_grid bits;
        BuildBitGrid(g, bits);
        const long long open = WeldSurfaceWalk(bits, kg, SizesMirror(size), vertex_keys, indices);
        if (edges)
            *edges = {open, 0};
    }
    const vertex_grid vg = {g.data, g.nx, g.ny, g.nz, g.step_x, g.step_y, g.step_z, 0, g.isovalue,
                            {size[0], size[1], size[2]}, g.cap};
    return BuildPlacedMesh(kg, vertex_keys, std::move(indices), vg, how);
}

bool ExportSurface(const export_request &r, export_result *result, std::string *error)
{
    *result = export_result();
    try {
        edge_census edges;
        mesh m = ExtractMesh(r.grid, r.size, r.placement, &edges);
        if (r.largest) {
            result->largest = KeepLargestPiece(m);
            result->kept_largest = true;
        }
        if (r.simplify > 0) {
            // meshoptimizer's error is its own estimate: the real distance from the reduced
            // surface to the full one is measured, and the target lowered until 99.9 % of it
            // is within the bound.
            const double sizes[3] = {std::fabs((double)r.size[0]), std::fabs((double)r.size[1]),
                                     std::fabs((double)r.size[2])};
            result->voxel_width = std::min({sizes[0], sizes[1], sizes[2]});
            const double bound = r.simplify * result->voxel_width;
            result->reach = std::max(4 * bound, std::max({sizes[0], sizes[1], sizes[2]}));
            result->simplify = SimplifyWithinBound(m, bound, result->reach, 4);
            result->simplified = true;
        }
        if (!IsIdentityMatrix(r.matrix))
            TransformMesh(m, r.origin, r.matrix);
        else if (r.origin[0] != 0 || r.origin[1] != 0 || r.origin[2] != 0)
            TranslateMesh(m, r.origin);
        // Moving the mesh keeps its edges, and so does mirroring it, which turns every
        // triangle; keeping a piece or simplifying changes them.
        const bool edges_known = !r.largest && !(r.simplify > 0);
        if (!r.output) {
            result->measures = edges_known ? MeasureMesh(m, edges) : MeasureMesh(m);
            result->measured = true;
            return true;
        }
        char note[80];
        snprintf(note, sizeof note, "isosurf surface at isovalue %d", r.grid.isovalue);
        // The file is written while the mesh is measured: the system copies a file's bytes
        // one write at a time, which leaves the other cores to the measures.
        bool wrote = false;
        std::string write_error;
        auto write = [&] {
            try {
                wrote = WriteMesh(r.output, r.format, m, note, &write_error);
            } catch (const std::bad_alloc &) {
                write_error = "not enough memory to write the surface's mesh";
            }
        };
        std::thread writer;
        try {
            writer = std::thread(write);
        } catch (const std::system_error &) {
            write();  // no thread: one step after the other
        }
        try {
            result->measures = edges_known ? MeasureMesh(m, edges) : MeasureMesh(m);
            result->measured = true;
        } catch (...) {
            if (writer.joinable())
                writer.join();
            throw;
        }
        if (writer.joinable())
            writer.join();
        if (!wrote) {
            *error = write_error;
            return false;
        }
        result->written = true;
        struct stat st;
        result->bytes = stat(r.output, &st) == 0 ? (long long)st.st_size : -1;
        return true;
    } catch (const std::bad_alloc &) {
        *error = "not enough memory for the surface's mesh";
    } catch (const std::length_error &e) {
        *error = std::string("the surface's mesh is too large: ") + e.what();
    }
    return false;
}
