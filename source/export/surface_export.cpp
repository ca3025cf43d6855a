// Surface exports: a caller of the surface kernel that writes each triangle's corner keys
// in place (counted, then written on the fill threads), welds them, and the export steps
// isosurf runs on the result.
#include "export/surface_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "surface/arrays.h"
#include "volume/volume.h"

namespace {

double SmallestVoxelSize()
{
    return std::min({std::fabs((double)sizex), std::fabs((double)sizey), std::fabs((double)sizez)});
}

} // namespace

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

mesh ExtractMesh(const surface_grid &g, const float size[3])
{
    const key_grid kg = KeyGridForVoxels(g.nx, g.ny, g.nz);
    auto table = std::make_unique<corner_key_table>();
    BuildCornerKeyTable(kg, size, *table);
    key_output out{table.get(), nullptr};
    {
        bit_grid bits;
        BuildBitGrid(g, bits);
        WalkSurface(bits, out);
    }
    std::vector<uint64_t> vertex_keys;
    std::vector<uint32_t> indices;
    WeldKeys(out.keys.get(), out.count, kg.size[0] * kg.size[1] * kg.size[2], vertex_keys, indices);
    out.keys.reset();
    mesh m = MeshFromKeys(kg, vertex_keys, std::move(indices), size);
    OrderVerticesByFirstUse(m);
    return m;
}

bool ExportSurface(const export_request &r, std::string *error)
{
    try {
        const surface_grid g = LoadedGrid(isovalue, r.cap ? (unsigned)CAP_ALL : 0u);
        const float size[3] = {sizex, sizey, sizez};
        mesh m = ExtractMesh(g, size);
        if (r.largest) {
            largest_piece l = KeepLargestPiece(m);
            printf("largest piece: kept 1 of %lld pieces, %.2f%% of the area (%.9g of %.9g)\n", l.pieces,
                   l.total_area > 0 ? 100 * l.kept_area / l.total_area : 100.0, l.kept_area, l.total_area);
        }
        if (r.simplify > 0) {
            // meshoptimizer's error is its own estimate: the real distance from the reduced
            // surface to the full one is measured, and the target lowered until 99.9 % of it
            // is within the bound.
            const double width = SmallestVoxelSize();
            const double bound = r.simplify * width;
            const double reach =
                std::max(4 * bound, (double)std::max({std::fabs(sizex), std::fabs(sizey), std::fabs(sizez)}));
            bounded_simplify s = SimplifyWithinBound(m, bound, reach, 4);
            const deviation &d = s.measured;
            auto widths = [&](double v) { return width > 0 ? v / width : 0.0; };
            char largest[64];
            if (std::isinf(d.largest))
                snprintf(largest, sizeof largest, "over %.3g", widths(reach));
            else
                snprintf(largest, sizeof largest, "%.3g", widths(d.largest));
            printf("simplified: %lld -> %lld triangles at a target of %.3g voxel widths (attempt %d), error %.3g by "
                   "meshoptimizer's estimate; measured on %lld points of the reduced surface: %.2f%% within %.3g, "
                   "99.9th percentile %.3g, largest %s\n",
                   s.result.triangles_before, s.result.triangles_after, widths(s.target), s.attempts,
                   widths(s.result.estimate), d.points, d.points ? 100.0 * d.within / d.points : 100.0, r.simplify,
                   widths(d.p999), largest);
        }
        if (r.origin[0] != 0 || r.origin[1] != 0 || r.origin[2] != 0)
            TranslateMesh(m, r.origin);
        const std::string measures = FormatMeasures(MeasureMesh(m));
        if (!r.output) {
            printf("measures: %s\n", measures.c_str());
            return true;
        }
        char note[80];
        snprintf(note, sizeof note, "isosurf surface at isovalue %d", isovalue);
        if (!WriteMesh(r.output, r.format, m, note, error))
            return false;
        struct stat st;
        long long bytes = stat(r.output, &st) == 0 ? (long long)st.st_size : -1;
        printf("wrote %s: %s, %lld bytes, %s\n", r.output, MeshFormatName(r.format), bytes, measures.c_str());
        return true;
    } catch (const std::bad_alloc &) {
        *error = "not enough memory for the surface's mesh";
    } catch (const std::length_error &e) {
        *error = std::string("the surface's mesh is too large: ") + e.what();
    }
    return false;
}
