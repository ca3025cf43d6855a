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
    const bool mirrored = SizesMirror(size);
    const cell_case *cases = CellCases();
    for (unsigned mask = 0; mask < 256; mask++) {
        const cell_case &cc = cases[mask];
        table.count[mask] = cc.count;
        for (int t = 0; t < cc.count; t++) {
            for (int k = 0; k < 3; k++) {
                const int from = WoundCorner(cc, t, k, mirrored);
                table.offset[mask][3 * t + k] = PackKey(g, g.lo[0] + cc.ax[from], g.lo[1] + cc.ay[from],
                                                        g.lo[2] + cc.az[from]);
            }
        }
    }
}

namespace {

// ExtractMesh's two steps, which the export runs apart: the weld, and the placement.
struct welded_surface {
    key_grid kg;
    mesh_array<uint64_t> vertex_keys;
    mesh_array<uint32_t> indices;
    edge_census edges;  // as the walk knows them
};

void WeldSurface(const surface_grid &g, const float size[3], welded_surface &w)
{
    w.kg = MakeKeyGrid(g.nx, g.ny, g.nz);
    bit_grid bits;
    BuildBitGrid(g, bits);
    w.edges = {WeldSurfaceWalk(bits, w.kg, SizesMirror(size), w.vertex_keys, w.indices), 0};
}

// The mesh of w's vertices, with `indices` as its triangles.
mesh PlaceWelded(const surface_grid &g, const float size[3], const vertex_placement &how, const welded_surface &w,
                 mesh_array<uint32_t> &&indices, double crossing = 0.5)
{
    const vertex_grid vg = VertexGridOf(g, size, crossing);
    return BuildPlacedMesh(w.kg, w.vertex_keys, std::move(indices), vg, how);
}

// Joins a thread when it goes out of scope, before what the thread reads does.
struct joined_at_exit {
    std::thread &thread;
    ~joined_at_exit()
    {
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

mesh ExtractMesh(const surface_grid &g, const float size[3], const vertex_placement &how, edge_census *edges)
{
    welded_surface w;
    WeldSurface(g, size, w);
    if (edges)
        *edges = w.edges;
    return PlaceWelded(g, size, how, w, std::move(w.indices));
}

bool ExportSurface(const export_request &r, export_result *result, std::string *error)
{
    *result = export_result();
    char note[80];
    snprintf(note, sizeof note, "isosurf surface at isovalue %d", r.grid.isovalue);
    // The file is written on a thread of its own while the mesh is made and measured: the
    // system copies a file's bytes one write at a time, which leaves the other cores free. A
    // PLY file of triangles that stay as the walk makes them gets them while the vertices are
    // placed, then the vertices while the mesh is measured.
    const bool edges_known = !r.largest && !(r.simplify > 0);
    const bool early = r.output && r.format == FORMAT_PLY && edges_known && !MatrixMirrors(r.matrix);
    welded_surface w;  // its triangles outlive the thread that writes them
    ply_parts early_file;
    bool wrote = false;
    std::string write_error;
    std::thread writer;
    auto start = [&](auto step) {
        try {
            writer = std::thread(step);
        } catch (const std::system_error &) {
            step();  // no thread: one step after the other
        }
    };
    auto join = [&] {
        if (writer.joinable())
            writer.join();
    };
    try {
        // Placed in the frame as the vertices are made, each position rounded once; a mesh
        // to simplify is reduced in the grid's coordinates and moved after.
        const bool moved = !IsIdentityMatrix(r.matrix) || r.origin[0] != 0 || r.origin[1] != 0 || r.origin[2] != 0;
        vertex_placement how = r.placement;
        if (moved && !(r.simplify > 0))
            how.origin = r.origin, how.matrix = r.matrix;
        WeldSurface(r.grid, r.size, w);
        if (early) {
            // Taken here: the keys go once the vertices are placed, the triangles stay.
            const uint64_t vertices = w.vertex_keys.size(), triangles = w.indices.size() / 3;
            const uint32_t *indices = w.indices.data();
            start([&, vertices, triangles, indices] {
                wrote = BeginPlyFile(early_file, r.output, vertices, r.placement.normals && vertices > 0, indices,
                                     triangles, note, &write_error);
            });
        }
        // Until the triangles are written the mesh is placed without them.
        mesh m = PlaceWelded(r.grid, r.size, how, w, early ? mesh_array<uint32_t>() : std::move(w.indices),
                             r.crossing);
        joined_at_exit guard{writer};  // before m goes
        w.vertex_keys = mesh_array<uint64_t>();
        if (r.largest) {
            result->largest = KeepLargestPiece(m);
            result->kept_largest = true;
        }
        if (r.simplify > 0) {
            // The collapses keep the reduced surface within the bound; the distance both ways
            // is measured as well, and a result that strays is not written as a simplified one.
            const double sizes[3] = {std::fabs((double)r.size[0]), std::fabs((double)r.size[1]),
                                     std::fabs((double)r.size[2])};
            result->voxel_width = std::min({sizes[0], sizes[1], sizes[2]});
            const double bound = r.simplify * result->voxel_width;
            result->reach = std::max(4 * bound, std::max({sizes[0], sizes[1], sizes[2]}));
            result->simplify = SimplifyWithinBound(m, bound, result->reach, 4);
            result->simplified = true;
        }
        if (moved && !how.matrix) {
            if (!IsIdentityMatrix(r.matrix))
                TransformMesh(m, r.origin, r.matrix);
            else
                TranslateMesh(m, r.origin);
        }
        join();
        if (early) {
            m.indices = std::move(w.indices);
            if (wrote)
                start([&] { wrote = FinishPlyFile(early_file, m, &write_error); });
        } else if (r.output) {
            start([&] {
                try {
                    wrote = WriteMesh(r.output, r.format, m, note, &write_error);
                } catch (const std::bad_alloc &) {
                    write_error = "not enough memory to write the surface's mesh";
                }
            });
        }
        // Moving the mesh keeps its edges, and so does mirroring it, which turns every
        // triangle; keeping a piece or simplifying changes them.
        if (r.measure) {
            result->measures = edges_known ? MeasureMesh(m, w.edges) : MeasureMesh(m);
            result->measured = true;
        }
        join();
        if (r.keep)
            *r.keep = std::move(m);
        if (!r.output)
            return true;
        if (!wrote) {
            *error = write_error;
            return false;
        }
        result->written = true;
        struct stat st;
        result->bytes = stat(r.output, &st) == 0 ? (long long)st.st_size : -1;
        return true;
    } catch (const std::bad_alloc &) {
        *error = "not enough memory for the surface's mesh; isosurf --stream writes it a slab at a time";
    } catch (const std::length_error &e) {
        *error = std::string("the surface's mesh is too large: ") + e.what();
    }
    join();
    AbandonPlyFile(early_file);
    return false;
}

std::string FindFramePastFloats(const char *volume_name, const long long dims[3], const float size[3], bool cap,
                                bool origin_given, const double origin[3], const double matrix[9], bool *by_origin)
{
    *by_origin = false;
    double lo[3], hi[3];
    bool finite = true;
    for (int a = 0; a < 3; a++) {
        finite = finite && std::isfinite(size[a]);
        lo[a] = cap ? -(double)size[a] : 0.0;
        hi[a] = ((double)std::max(dims[a] - 1, 0LL) + (cap ? 1 : 0)) * size[a];
    }
    const double none[3] = {0, 0, 0}, identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const char *const range = "outside the float range (magnitudes up to 3.40282e+38)";
    double corner[3];
    char why[512];
    if (!finite) {
        snprintf(why, sizeof why, "'%s': its voxel sizes %g %g %g are not all finite numbers, and the mesh's "
                 "positions would not be either", volume_name, size[0], size[1], size[2]);
    } else if (FindGridCornerPastFloats(none, identity, lo, hi, corner)) {
        snprintf(why, sizeof why, "'%s': its voxel sizes %g %g %g put a corner of the grid at %g %g %g, %s",
                 volume_name, size[0], size[1], size[2], corner[0], corner[1], corner[2], range);
    } else if (!FindGridCornerPastFloats(origin, matrix, lo, hi, corner)) {
        return "";
    } else if (origin_given) {
        *by_origin = true;
        snprintf(why, sizeof why, "--origin %g %g %g puts a corner of the grid at %g %g %g, %s", origin[0],
                 origin[1], origin[2], corner[0], corner[1], corner[2], range);
    } else {
        snprintf(why, sizeof why, "'%s': its recorded frame (origin %g %g %g, direction %g %g %g %g %g %g %g %g %g) "
                 "puts a corner of the grid at %g %g %g, %s", volume_name, origin[0], origin[1], origin[2],
                 matrix[0], matrix[1], matrix[2], matrix[3], matrix[4], matrix[5], matrix[6], matrix[7], matrix[8],
                 corner[0], corner[1], corner[2], range);
    }
    return why;
}
