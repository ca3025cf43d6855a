// The stream's output size before the walk, from the triangle counts of sampled layers.
#include "export/output_estimate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "surface/surface_walk.h"

// Reads a few evenly spaced pairs of neighbouring slices, counts the triangles between each pair
// and scales their mean to the whole volume. Vertices follow from the triangles, and
// StreamOutputBytes turns both into a file size. One two-slice buffer and one bit grid serve all
// samples in turn. The result is filled in only at the end, so a failure, or a volume with no
// layer of cells, leaves it zeroed.
bool EstimateStreamOutput(const volume_file &v, const stream_options &o, long long max_layers,
                          long long sample_voxels, output_estimate *e, std::string *error)
{
    *e = output_estimate();
    const long long slice = (long long)v.nx * v.ny, all_layers = v.nz - 1;
    if (all_layers <= 0 || slice <= 0)
        return true;
    // A layer costs two slices of reading: with slices of 1,000,000 voxels, a budget of 16,000,000
    // allows 8 layers. A budget below two slices still gives one.
    const long long layers = std::min({all_layers, max_layers, std::max(1LL, sample_voxels / (2 * slice))});
    std::unique_ptr<unsigned char, void (*)(void *)> voxels((unsigned char *)malloc((size_t)(2 * slice)), free);
    if (!voxels) {
        *error = "memory for two slices could not be had";
        return false;
    }
    long long sampled = 0;
    try {
        bit_grid bits;
        for (long long s = 0; s < layers; s++) {
            // With 100 layers and 4 samples, z is 12, 37, 62 and 87. It stays below all_layers, so
            // slice z + 1 exists.
            const long long z = (2 * s + 1) * all_layers / (2 * layers);  // the middle of the s-th share
            if (!ReadVolumeSlices(v, z, 2, voxels.get(), error))
                return false;
            // The z sides stay open: a sample is cut from the volume, and lids there would be
            // counted in every sample.
            surface_grid g{voxels.get(), v.nx, v.ny, 2, 1, v.nx, slice, o.isovalue,
                           o.cap ? (unsigned)(CAP_X0 | CAP_X1 | CAP_Y0 | CAP_Y1) : 0u};
            BuildBitGrid(g, bits);
            sampled += CountSurfaceTriangles(bits);
        }
    } catch (const std::bad_alloc &) {
        *error = "memory for two slices could not be had";
        return false;
    }
    e->layers = layers;
    // 1200 triangles in 8 of 511 layers give 150 * 511 = 76650.
    e->triangles = (long long)((double)sampled / layers * all_layers + 0.5);
    e->vertices = e->triangles / 2;
    e->bytes = StreamOutputBytes(o.format, StreamWritesNormals(o), e->vertices, e->triangles);
    return true;
}

long long StreamOutputBytes(mesh_format format, bool normals, long long vertices, long long triangles)
{
    // STL repeats each triangle's corners, so vertices and normals do not affect its size.
    if (format == FORMAT_STL)
        return 84 + 50 * triangles;  // an 80-byte header, a count, 50 bytes a triangle
    // About 300 bytes of header; float x, y, z (and nx, ny, nz); uchar 3, uint x 3.
    return 300 + (normals ? 24 : 12) * vertices + 13 * triangles;
}

std::string FormatEstimateLine(const output_estimate &e, long long all_layers, const char *output)
{
    char size[64];
    snprintf(size, sizeof size, "%.1f GB", e.bytes / 1e9);
    return "expected output: about " + std::string(size) + " in " + output + " (about " +
           std::to_string(e.triangles) + " triangles, estimated from " + std::to_string(e.layers) + " of the " +
           std::to_string(all_layers) + " layers of cells)";
}
