// Surface exports: the surface kernel's walk turned into a welded, consistently wound mesh
// (welded in the walk; or corner keys per triangle, welded by the key rule, for the stream),
// and the export isosurf runs on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mesh/mesh.h"
#include "mesh/mesh_io.h"
#include "mesh/surface_vertices.h"
#include "surface/surface_walk.h"

// The corner keys of every corner mask's triangles for one key grid, offsets from the key
// of the cell's lowest corner (PackKey is linear in each h). Each triangle is wound so that
// its normal faces the side at or below the isovalue in world space: the table's own
// winding bit, reversed once more when the voxel sizes mirror space (an odd number of them
// negative).
struct corner_key_table {
    key_grid grid;
    int count[256];
    uint64_t offset[256][36];
};
void BuildCornerKeyTable(const key_grid &g, const float size[3], corner_key_table &table);

// Writes the corner keys of the triangles of the cell whose lowest corner is voxel (x, y, z)
// (-1 for a cap cell), corner mask `mask`, from out on; returns the end.
inline uint64_t *WriteCellCornerKeys(const corner_key_table &t, long long x, long long y, long long z, unsigned mask,
                                uint64_t *out)
{
    const uint64_t base = PackKey(t.grid, 2 * x, 2 * y, 2 * z);
    const uint64_t *offset = t.offset[mask];
    for (int c = 0; c < 3 * t.count[mask]; c++)
        out[c] = base + offset[c];
    return out + 3 * t.count[mask];
}

// PASS 4 for exports, an output for WalkSurface: three keys a triangle, at the triangle's
// place in the walk. Its writer alone serves a caller that walks units itself (the stream).
struct key_output {
    const corner_key_table *table;
    std::unique_ptr<uint64_t[]> keys;  // not zeroed: the walk writes every one, on its threads
    size_t count = 0;

    struct writer {
        const corner_key_table *table;
        uint64_t *at;
        long long x = 0, y = 0;
        bool row(long long row_x, long long row_y)
        {
            x = row_x, y = row_y;
            return true;
        }
        bool cell(long long z, unsigned mask)
        {
            at = WriteCellCornerKeys(*table, x, y, z, mask, at);
            return true;
        }
    };

    bool begin(long long triangles)
    {
        count = 3 * (size_t)triangles;
        keys.reset(new uint64_t[count]);
        return true;
    }
    writer unit(long long first) { return writer{table, keys.get() + 3 * first}; }
};

// The surface of the block g at its isovalue as a welded mesh in world units (voxel sizes
// `size`): one vertex per distinct key, in the order the triangles first use them, placed
// and given normals as `how` asks (BuildPlacedMesh; g's steps must be those of a dense grid);
// triangles in the walk's order. Welded in the walk (WeldSurfaceWalk): no key is sorted.
// *edges, when given, gets the mesh's edge census as the walk knows it. Throws
// std::bad_alloc when memory runs out, std::length_error past 32-bit indices.
mesh ExtractMesh(const surface_grid &g, const float size[3], const vertex_placement &how = vertex_placement(),
                 edge_census *edges = nullptr);

// What isosurf does with a block's surface: the block and its voxel sizes, the steps, the
// file.
struct export_request {
    surface_grid grid{};           // the block, its isovalue and the faces to close (LoadedGrid)
    float size[3] = {1, 1, 1};     // voxel sizes, world units
    const char *output = nullptr;  // file to write, or null to measure only
    mesh_format format = FORMAT_STL;
    bool largest = false;          // keep only the largest piece
    double simplify = 0;           // target error in voxel widths (smallest voxel size); 0: none
    double origin[3] = {0, 0, 0};  // added to every position, world units
    double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major: each position becomes origin + matrix * p
    vertex_placement placement;    // on the surface or at midpoints; normals or none
    mesh *keep = nullptr;          // when given, gets the mesh as measured (and written)
    bool measure = true;           // false: no measures (a caller keeping the mesh takes them later)
    double crossing = 0.5;         // on the surface: where the values reach grid.isovalue + crossing
                                   // (SurfaceLevelAt), 0 < crossing < 1
};

// What the export did, step by step, for the tool to report: each step's result is set once
// that step is done, so a failure later leaves the earlier ones.
struct export_result {
    bool kept_largest = false;
    largest_piece largest;         // when kept_largest
    bool simplified = false;
    bounded_simplify simplify;     // when simplified
    double voxel_width = 0;        // the smallest voxel size: the unit of simplify's figures
    double reach = 0;              // world units: deviations past it were not resolved
    bool measured = false;
    mesh_measures measures;        // of the mesh as written (or as it would be)
    bool written = false;          // the file is in place
    long long bytes = -1;          // its size; -1 when it cannot be read back
};

// Extracts, then keeps the largest piece, simplifies and moves as asked (TransformMesh), measures, and
// writes the file when one is given (on a thread of its own while the measures are taken). Returns false with the message in *error when the file
// cannot be written or memory runs out.
bool ExportSurface(const export_request &r, export_result *result, std::string *error);

// Why the mesh of a grid of dims voxels of sizes `size`, placed at origin + matrix * p, would
// hold a position outside the float range or not a number, or "" when it would not: checked
// on the corners of the box the vertices lie in (one voxel wider with the cap), before any
// work, so that nothing is written as inf or NaN (which glTF cannot even hold). The message
// names what overflows: the file's voxel sizes, --origin (origin_given; *by_origin set, for a
// usage error) or the frame the file records.
std::string FindFramePastFloats(const char *volume_name, const long long dims[3], const float size[3], bool cap,
                                bool origin_given, const double origin[3], const double matrix[9], bool *by_origin);
